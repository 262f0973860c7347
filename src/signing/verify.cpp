/*
 * Checks signed executables and platform challenge answers against the CA key. Each binary check
 * funnels into verifyLayout, which reads through a Source so that memory and files share one path.
 * The order is footer, trailer text, certificate, keys, and last the SHA-256 of the content.
 * Release and platform checks share VerifyCertificateWithCA. The overloads without a key decode
 * the CA key text first, so key errors come back before any other work.
 */
#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "mirelock/build_settings.h"
#include "platform/host.h"
#include "signing/crypto.h"
#include "signing/json.h"
#include "signing/signing.h"

namespace mirelock::signing {

// Sentinels for core::Is; several checks attach a detail to them with WithDetail.
const core::Error ErrNotSigned = core::Error::Sentinel("binary is not signed");
const core::Error ErrInvalidTrailer = core::Error::Sentinel("invalid signature trailer");
const core::Error ErrCertExpired = core::Error::Sentinel("certificate has expired");
const core::Error ErrCertPurpose = core::Error::Sentinel("certificate purpose mismatch");
const core::Error ErrCertSignature = core::Error::Sentinel("certificate CA signature is invalid");
const core::Error ErrBinarySignature = core::Error::Sentinel("binary signature is invalid");
const core::Error ErrNoCAKey =
    core::Error::Sentinel("no CA public key embedded (development build)");

namespace {

// Digit value in either case or -1; DecodeHex uses it both to validate and to decode.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A text quoted for an error message: double quotes, with quotes, backslashes and control bytes
// escaped.
std::string quote(std::string_view s) {
  std::string out = "\"";
  // Read as unsigned so that bytes of 0x80 and above are copied as they are instead of failing the
  // control-byte test.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Byte 0x01 prints as \x01, which keeps a sender's purpose on one line of a message.
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// RFC 3339 in UTC without fraction for any 64-bit Unix second (a certificate's NotAfter is
// whatever the sender wrote, so the nanosecond time type would overflow for far years).
std::string formatUnixUTC(std::int64_t secs) {
  // Division truncates toward zero, so a negative remainder moves into the previous day: -1 gives
  // days 0 and rem -1, then rem 86399 and days -1, printed 1969-12-31T23:59:59Z.
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  const std::int64_t z = days + 719468;
  // Floors by hand for negative counts, since plain division truncates.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  // mp counts from March, so 0 to 9 are March to December and 10, 11 are January and February of
  // the next year, hence the year adjustment.
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month, day, rem / 3600,
                     rem % 3600 / 60, rem % 60);
}

// Shared so that decodeCAPublicKey and VerifyCertificateWithCA word a bad CA key size the same
// way.
core::Error caKeySizeError(std::size_t n) {
  return core::Errorf("invalid CA public key size: {} bytes", n);
}

// Where verifyLayout reads a signed file from: memory or a file read in pieces. Read errors
// come back already in their final form.
struct Source {
  std::uint64_t Size = 0;
  // Exactly n bytes at offset, or an error in its final wording.
  std::function<core::Result<std::string>(std::uint64_t offset, std::size_t n)> Read;
  // SHA-256 of the first n bytes.
  std::function<core::Result<crypto::Digest>(std::uint64_t n)> DigestPrefix;
};

core::Status verifyLayout(const Source& src, ByteView caPublicKey, std::int64_t now) {
  const std::uint64_t total = src.Size;
  // 13 bytes is the least that holds a footer and a one-byte trailer; anything shorter counts as
  // unsigned, not as broken.
  if (total < kTrailerFooterSize + 1) return core::Fail(ErrNotSigned);
  auto footer = src.Read(total - kTrailerFooterSize, kTrailerFooterSize);
  if (!footer) return core::Fail(footer.error());
  // Bytes 4 to 11 of the footer must be the magic, or ErrNotSigned comes back unwrapped.
  if (std::string_view(*footer).substr(4) != kMagic) return core::Fail(ErrNotSigned);

  const auto* f = reinterpret_cast<const unsigned char*>(footer->data());
  const std::uint32_t length =
      static_cast<std::uint32_t>(f[0]) | static_cast<std::uint32_t>(f[1]) << 8 |
      static_cast<std::uint32_t>(f[2]) << 16 | static_cast<std::uint32_t>(f[3]) << 24;
  // For a 100-byte file the largest L allowed is 88, which leaves the content empty; 89 fails.
  if (length == 0 || length > kMaxTrailerLength || total < length + kTrailerFooterSize) {
    return core::Fail(core::Error::WithDetail(ErrInvalidTrailer,
                                              fmt::format("trailer length {} is invalid", length)));
  }
  // T = 1000 and L = 100 give N = 888, with the trailer at [888, 988).
  const std::uint64_t contentSize = total - kTrailerFooterSize - length;

  auto text = src.Read(contentSize, length);
  if (!text) return core::Fail(text.error());
  // Depth, syntax and type failures all become ErrInvalidTrailer with the reason as detail.
  auto trailer = parseTrailer(*text);
  if (!trailer)
    return core::Fail(core::Error::WithDetail(ErrInvalidTrailer, trailer.error().text()));

  // Checked before hashing, so a bad or expired certificate fails without the content being read.
  if (auto st = VerifyCertificateWithCA(trailer->Certificate, kPurposeRelease, caPublicKey, now);
      !st) {
    return st;
  }
  // The certified key is used only after the CA vouched for it; its errors are plain texts, not
  // sentinels.
  auto releaseKey = DecodeHex(trailer->Certificate.PublicKey);
  if (!releaseKey) {
    return core::Fail(
        core::Errorf("failed to decode release public key: {}", releaseKey.error().text()));
  }
  if (releaseKey->size() != 32) {
    return core::Fail(core::Errorf("invalid release public key size: {}", releaseKey->size()));
  }
  auto signature = DecodeHex(trailer->Signature);
  // Ed25519Verify rejects a signature that is not 64 bytes, so only undecodable text needs its own
  // error.
  if (!signature) {
    return core::Fail(core::Error::WithDetail(
        ErrBinarySignature, "failed to decode signature: " + signature.error().text()));
  }

  // Last, as the only step whose cost grows with the file.
  auto digest = src.DigestPrefix(contentSize);
  if (!digest) return core::Fail(digest.error());
  const std::string_view message(reinterpret_cast<const char*>(digest->data()), digest->size());
  if (!crypto::Ed25519Verify(*releaseKey, *signature, message)) {
    return core::Fail(ErrBinarySignature);
  }
  return {};
}

// "failed to read binary: <op> <path>: <reason>"; without an errno the stream ended early.
core::Error readError(std::string_view op, const std::filesystem::path& path, int errnum) {
  // With errno zero nothing failed at system level: at open that reads "cannot open file", and on
  // read the file was shorter than expected.
  core::Error cause =
      errnum != 0 ? core::FromErrno(errnum)
                  : core::Error(op == "open" ? "cannot open file" : "unexpected end of file");
  return core::Error::Wrap("failed to read binary",
                           core::Error::Wrap(fmt::format("{} {}", op, path.string()), cause));
}

// Hashing reads this much at a time: large enough that the per-call cost vanishes beside
// SHA-256, small enough to stay in cache.
constexpr std::size_t kHashChunk = 1 << 20;

}  // namespace

core::Result<Bytes> DecodeHex(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Characters are checked before length, so "abz" fails on 'z' at offset 2, not as odd; empty
    // text gives no bytes.
    if (hexValue(text[i]) < 0) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c >= 0x20 && c < 0x7f) {
        return core::Fail(core::Errorf("invalid hexadecimal character '{}' at offset {}",
                                       static_cast<char>(c), i));
      }
      return core::Fail(core::Errorf("invalid hexadecimal character 0x{:02x} at offset {}", c, i));
    }
  }
  if (text.size() % 2 != 0) {
    return core::Fail(core::Errorf("odd number of hexadecimal digits ({})", text.size()));
  }
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // The first digit of each pair is the high nibble: "a5" gives 0xa5.
    out[i] = static_cast<std::uint8_t>(hexValue(text[2 * i]) << 4 | hexValue(text[2 * i + 1]));
  }
  return out;
}

std::string EncodeHex(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xf];
  }
  return out;
}

std::string canonicalString(const Certificate& cert) {
  return fmt::format("{}|{}|{}|{}", cert.KeyID, cert.PublicKey, cert.Purpose, cert.NotAfter);
}

std::string challengeMessage(std::string_view nonce, std::string_view agentID,
                             std::int64_t timestamp) {
  return fmt::format("{}|{}|{}", nonce, agentID, timestamp);
}

std::int64_t UnixNow() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

core::Result<Bytes> decodeCAPublicKey(std::string_view text) {
  // An empty text is a development build's missing key; CheckSelfIntegrity lets exactly this error
  // through.
  if (text.empty()) return core::Fail(ErrNoCAKey);
  auto key = DecodeHex(text);
  if (!key)
    return core::Fail(core::Errorf("failed to decode CA public key: {}", key.error().text()));
  if (key->size() != 32) return core::Fail(caKeySizeError(key->size()));
  return key;
}

core::Result<Bytes> getCAPublicKey() { return decodeCAPublicKey(CAPublicKey()); }

core::Status VerifyCertificateWithCA(const Certificate& cert, std::string_view expectedPurpose,
                                     ByteView caPublicKey, std::int64_t now) {
  if (cert.Purpose != expectedPurpose) {
    return core::Fail(core::Error::WithDetail(
        ErrCertPurpose,
        fmt::format("expected {}, got {}", quote(expectedPurpose), quote(cert.Purpose))));
  }
  // Strictly less, so NotAfter equal to now still passes.
  if (cert.NotAfter < now) {
    return core::Fail(
        core::Error::WithDetail(ErrCertExpired, "expired at " + formatUnixUTC(cert.NotAfter)));
  }
  auto sig = DecodeHex(cert.CASignature);
  if (!sig) {
    return core::Fail(core::Error::WithDetail(
        ErrCertSignature, "failed to decode CA signature: " + sig.error().text()));
  }
  // A key of the wrong size is the caller's fault, not the certificate's: say so rather than
  // blame the signature.
  if (caPublicKey.size() != 32) return core::Fail(caKeySizeError(caPublicKey.size()));
  // Any change to key ID, key text, purpose or expiry changes canonicalString and fails here.
  if (!crypto::Ed25519Verify(caPublicKey, *sig, canonicalString(cert))) {
    return core::Fail(ErrCertSignature);
  }
  return {};
}

core::Status VerifyBinaryBytesWithCA(std::string_view data, ByteView caPublicKey,
                                     std::int64_t now) {
  Source src;
  src.Size = data.size();
  // The lambdas copy the view, not the bytes; data outlives them because verifyLayout runs within
  // this call.
  src.Read = [data](std::uint64_t offset, std::size_t n) -> core::Result<std::string> {
    return std::string(data.substr(offset, n));
  };
  src.DigestPrefix = [data](std::uint64_t n) { return crypto::Sha256Of(data.substr(0, n)); };
  return verifyLayout(src, caPublicKey, now);
}

core::Status VerifyBinaryWithCA(const std::filesystem::path& path, ByteView caPublicKey,
                                std::int64_t now) {
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::Fail(readError("open", path, errno));
  in.seekg(0, std::ios::end);
  const std::streamoff end = in.tellg();
  if (!in || end < 0) return core::Fail(readError("read", path, errno));

  Source src;
  src.Size = static_cast<std::uint64_t>(end);
  // The stream is captured by reference; it stays alive because the lambdas run only inside the
  // verifyLayout call below.
  src.Read = [&](std::uint64_t offset, std::size_t n) -> core::Result<std::string> {
    std::string out(n, '\0');
    errno = 0;
    // Clears eof and fail flags left by earlier reads, since seekg does nothing on a failed
    // stream.
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(out.data(), static_cast<std::streamsize>(n));
    // A short read with errno still zero is reported as an unexpected end of file.
    if (static_cast<std::size_t>(in.gcount()) != n)
      return core::Fail(readError("read", path, errno));
    return out;
  };
  src.DigestPrefix = [&](std::uint64_t n) -> core::Result<crypto::Digest> {
    std::vector<char> buf(kHashChunk);
    crypto::Sha256 hash;
    errno = 0;
    in.clear();
    // Rewinds, because the earlier reads of the footer and trailer moved the position.
    in.seekg(0);
    while (n > 0) {
      // At most one chunk per read: 2.5 MiB is read as 1 MiB, 1 MiB and 0.5 MiB.
      const std::size_t want = n < buf.size() ? static_cast<std::size_t>(n) : buf.size();
      in.read(buf.data(), static_cast<std::streamsize>(want));
      if (static_cast<std::size_t>(in.gcount()) != want) {
        return core::Fail(readError("read", path, errno));
      }
      hash.Update(buf.data(), want);
      n -= want;
    }
    return hash.Final();
  };
  return verifyLayout(src, caPublicKey, now);
}

core::Status VerifyBinary(const std::filesystem::path& path, std::string_view caPublicKeyText) {
  // Decoded before the file is opened, so key errors involve no I/O.
  auto key = decodeCAPublicKey(caPublicKeyText);
  if (!key) return core::Fail(key.error());
  return VerifyBinaryWithCA(path, *key);
}

core::Status VerifyBinary(const std::filesystem::path& path) {
  return VerifyBinary(path, CAPublicKey());
}

core::Status VerifySelf(const ExecutablePathFn& findSelf, std::string_view caPublicKeyText) {
  auto self = findSelf();
  if (!self) return core::Fail(core::Error::Wrap("failed to find own binary", self.error()));
  return VerifyBinary(*self, caPublicKeyText);
}

core::Status VerifySelf() { return VerifySelf(platform::ExecutablePath, CAPublicKey()); }

core::Status CheckSelfIntegrity(const ExecutablePathFn& findSelf,
                                std::string_view caPublicKeyText) {
  auto st = VerifySelf(findSelf, caPublicKeyText);
  // Only a missing CA key passes; every other failure, ErrNotSigned included, is returned.
  if (!st && core::Is(st.error(), ErrNoCAKey)) return {};
  return st;
}

core::Status CheckSelfIntegrity() {
  return CheckSelfIntegrity(platform::ExecutablePath, CAPublicKey());
}

core::Status VerifyPlatformChallengeWithCA(const Certificate& cert, std::string_view signature,
                                           std::string_view nonce, std::string_view agentID,
                                           std::int64_t timestamp, ByteView caPublicKey,
                                           std::int64_t now) {
  // The same check as for releases but with purpose "platform", so a release certificate cannot
  // answer a challenge.
  if (auto st = VerifyCertificateWithCA(cert, kPurposePlatform, caPublicKey, now); !st) return st;
  auto key = DecodeHex(cert.PublicKey);
  if (!key) {
    return core::Fail(core::Errorf("failed to decode platform public key: {}", key.error().text()));
  }
  if (key->size() != 32) {
    return core::Fail(core::Errorf("invalid platform public key size: {}", key->size()));
  }
  auto sig = DecodeHex(signature);
  if (!sig) return core::Fail(core::Errorf("failed to decode signature: {}", sig.error().text()));
  // Rebuilt from the caller's own nonce, so a signature over any other nonce fails.
  if (!crypto::Ed25519Verify(*key, *sig, challengeMessage(nonce, agentID, timestamp))) {
    return core::Fail(core::Error("platform signature verification failed"));
  }
  return {};
}

core::Status VerifyPlatformChallenge(const Certificate& cert, std::string_view signature,
                                     std::string_view nonce, std::string_view agentID,
                                     std::int64_t timestamp, std::string_view caPublicKeyText) {
  auto key = decodeCAPublicKey(caPublicKeyText);
  if (!key) return core::Fail(key.error());
  return VerifyPlatformChallengeWithCA(cert, signature, nonce, agentID, timestamp, *key);
}

core::Status VerifyPlatformChallenge(const Certificate& cert, std::string_view signature,
                                     std::string_view nonce, std::string_view agentID,
                                     std::int64_t timestamp) {
  return VerifyPlatformChallenge(cert, signature, nonce, agentID, timestamp, CAPublicKey());
}

core::Result<BinaryTrailer> parseTrailer(std::string_view json) {
  // The depth bound is applied before up to 10 MiB of trailer text is built into a value.
  auto value = ParseJSONBounded(json, "trailer");
  if (!value) return core::Fail(value.error());
  return TrailerFromJSON(*value);
}

}  // namespace mirelock::signing
