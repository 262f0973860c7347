/*
 * Produces what verify.cpp accepts: Ed25519 key pairs from a seed, CA-signed certificates over
 * canonicalString, and signed executables with a trailer from MakeTrailer appended.
 * SignBinaryBytes and SignBinaryFile both hash the content with SHA-256 and sign the raw digest
 * with the release key. The file path does this in one streamed pass, either appending in place or
 * writing a temporary file that is then renamed over the output. JSON library exceptions are
 * turned into error results here.
 */
#include "signing/issue.h"

#include <cctype>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <vector>

#include "signing/crypto.h"
#include "signing/json.h"

namespace mirelock::signing {
namespace {

// errno is copied first because formatting may change it; a zero errno, as after a stream failure
// that set none, gives the plain "I/O error".
core::Error fileError(std::string_view op, const std::filesystem::path& path) {
  const int e = errno;
  return core::Error::Wrap(fmt::format("{} {}", op, path.string()),
                           e != 0 ? core::FromErrno(e) : core::Error("I/O error"));
}

// Least significant byte first, as verifyLayout reads the length: 300 gives 0x2c, 0x01, 0x00,
// 0x00.
std::string littleEndian32(std::uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}

constexpr std::size_t kChunk = 1 << 20;

}  // namespace

// The public key is derived from the seed, so a pair built here always matches; the seed itself is
// kept as the private key.
core::Result<KeyPair> KeyPairFromPrivateKey(const Key& privateKey) {
  auto pub = crypto::Ed25519PublicKey(privateKey);
  if (!pub) return core::Fail(pub.error());
  return KeyPair{.PrivateKey = privateKey, .PublicKey = *pub};
}

core::Result<KeyPair> GenerateKeyPair() {
  Key seed{};
  if (auto st = crypto::RandomBytes(seed); !st) return core::Fail(st.error());
  return KeyPairFromPrivateKey(seed);
}

core::Result<Signature> Sign(const Key& privateKey, std::string_view message) {
  return crypto::Ed25519Sign(privateKey, message);
}

std::string EncodeKeyText(const Key& key) { return EncodeHex(key) + "\n"; }

core::Result<Key> ParseKeyText(std::string_view text) {
  // Only the ends are trimmed, which drops EncodeKeyText's newline; DecodeHex stays strict inside,
  // so "ab cd" fails at the blank.
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  auto bytes = DecodeHex(text);
  if (!bytes) return core::Fail(core::Error::Wrap("invalid key", bytes.error()));
  // 32 bytes means exactly 64 digits: "abcd" decodes to 2 bytes and fails with "2 bytes, want 32".
  if (bytes->size() != 32) {
    return core::Fail(core::Errorf("invalid key: {} bytes, want 32", bytes->size()));
  }
  Key key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

core::Result<Certificate> IssueCertificate(std::string_view keyID, const Key& publicKey,
                                           std::string_view purpose, std::int64_t notAfter,
                                           const Key& caPrivateKey) {
  // "|" separates the canonical string's fields; keeping it out of the texts keeps the signed
  // string unambiguous.
  if (keyID.find('|') != std::string_view::npos) {
    return core::Fail(core::Error("key ID must not contain \"|\""));
  }
  if (purpose.empty() || purpose.find('|') != std::string_view::npos) {
    return core::Fail(core::Error("purpose must be a non-empty text without \"|\""));
  }
  // The CA signature is empty while signing; canonicalString leaves it out, so it is not part of
  // the signed bytes.
  Certificate cert{.KeyID = std::string(keyID),
                   .PublicKey = EncodeHex(publicKey),
                   .Purpose = std::string(purpose),
                   .NotAfter = notAfter,
                   .CASignature = {}};
  auto sig = Sign(caPrivateKey, canonicalString(cert));
  if (!sig) return core::Fail(sig.error());
  cert.CASignature = EncodeHex(*sig);
  return cert;
}

core::Result<std::string> CertificateText(const Certificate& cert) {
  try {
    return CertificateToJSON(cert).dump() + "\n";
  } catch (const nlohmann::json::exception& e) {
    return core::Fail(core::Errorf("certificate cannot be written as JSON: {}", e.what()));
  }
}

core::Result<Certificate> ParseCertificateText(std::string_view text) {
  auto value = ParseJSONBounded(text, "certificate");
  if (!value) return core::Fail(core::Wrapf(value.error(), "invalid certificate"));
  try {
    return CertificateFromJSON(*value);
  } catch (const nlohmann::json::exception& e) {
    return core::Fail(core::Errorf("invalid certificate: {}", e.what()));
  }
}

core::Result<std::string> MakeTrailer(const std::array<std::uint8_t, 32>& digest,
                                      const Certificate& cert, const Key& releaseKey) {
  // The message is the 32 raw digest bytes, not their hexadecimal text, matching what verifyLayout
  // passes to Ed25519Verify.
  auto sig = Sign(releaseKey,
                  std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  if (!sig) return core::Fail(sig.error());
  std::string text;
  try {
    text = TrailerToJSON({.Certificate = cert, .Signature = EncodeHex(*sig)}).dump();
  } catch (const nlohmann::json::exception& e) {
    return core::Fail(core::Errorf("trailer cannot be written as JSON: {}", e.what()));
  }
  // These are the bounds verifyLayout puts on L, 1 byte to 10 MiB, so every trailer made here is
  // accepted there; within them the 32-bit cast cannot truncate.
  if (text.empty() || text.size() > kMaxTrailerLength) {
    return core::Fail(core::Errorf("trailer of {} bytes exceeds the limit", text.size()));
  }
  const auto length = static_cast<std::uint32_t>(text.size());
  return text + littleEndian32(length) + std::string(kMagic);
}

core::Result<std::string> SignBinaryBytes(std::string_view content, const Certificate& cert,
                                          const Key& releaseKey) {
  auto digest = crypto::Sha256Of(content);
  if (!digest) return core::Fail(digest.error());
  auto trailer = MakeTrailer(*digest, cert, releaseKey);
  if (!trailer) return core::Fail(trailer.error());
  // The hashed part is exactly content, so the verifier's N = T - L - 12 ends where content ends.
  return std::string(content) + *trailer;
}

core::Status SignBinaryFile(const std::filesystem::path& in, const std::filesystem::path& out,
                            const Certificate& cert, const Key& releaseKey) {
  errno = 0;
  std::ifstream src(in, std::ios::binary);
  if (!src) return core::Fail(fileError("open", in));

  // One pass: hash the content, keep its last bytes to see whether it is signed already, and
  // copy it to a temporary file when the output is another file.
  std::error_code ec;
  // equivalent fails for a path that does not exist, so exists is tested first; a missing output
  // counts as a new file.
  const bool inPlace = std::filesystem::exists(out, ec) && std::filesystem::equivalent(in, out, ec);
  // A separate output is written here and renamed over out only when complete, so a failed signing
  // leaves out untouched.
  const std::filesystem::path tmp = out.string() + ".signing-tmp";
  std::ofstream dst;
  if (!inPlace) {
    errno = 0;
    dst.open(tmp, std::ios::binary | std::ios::trunc);
    if (!dst) return core::Fail(fileError("open", tmp));
  }
  // Each failure after the temporary file opens goes through here so that file is removed.
  auto fail = [&](core::Error e) -> core::Status {
    if (!inPlace) {
      dst.close();
      std::filesystem::remove(tmp, ec);
    }
    return core::Fail(std::move(e));
  };

  crypto::Sha256 hash;
  std::vector<char> buf(kChunk);
  std::string tail;
  for (;;) {
    errno = 0;
    src.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const auto n = static_cast<std::size_t>(src.gcount());
    if (n > 0) {
      hash.Update(buf.data(), n);
      tail.append(buf.data(), n);
      // Keeps only the last 8 bytes seen across chunks, so a magic split as "MLSI" at one chunk's
      // end and "G002" at the next one's start is still found.
      if (tail.size() > kMagic.size()) tail.erase(0, tail.size() - kMagic.size());
      if (!inPlace && !dst.write(buf.data(), static_cast<std::streamsize>(n))) {
        return fail(fileError("write", tmp));
      }
    }
    // A short final read sets both eofbit and failbit, so end of file is tested before the failure
    // check.
    if (src.eof()) break;
    if (!src) return fail(fileError("read", in));
  }
  // Refused because the old trailer would be hashed as content, with a second trailer after it.
  if (tail == kMagic) {
    return fail(core::Errorf("{} is already signed (it ends with the trailer magic)", in.string()));
  }
  auto digest = hash.Final();
  if (!digest) return fail(digest.error());
  auto trailer = MakeTrailer(*digest, cert, releaseKey);
  if (!trailer) return fail(trailer.error());
  // Closed before the same file is opened again for appending.
  src.close();

  if (inPlace) {
    errno = 0;
    std::ofstream app(out, std::ios::binary | std::ios::app);
    if (!app || !app.write(trailer->data(), static_cast<std::streamsize>(trailer->size())) ||
        !app.flush()) {
      return core::Fail(fileError("write", out));
    }
    return {};
  }
  if (!dst.write(trailer->data(), static_cast<std::streamsize>(trailer->size())) || !dst.flush()) {
    return fail(fileError("write", tmp));
  }
  dst.close();
  // The new file takes in's permission bits, so an executable stays executable.
  std::filesystem::permissions(tmp, std::filesystem::status(in, ec).permissions(), ec);
  std::filesystem::rename(tmp, out, ec);
  if (ec) {
    // Copied before remove reuses ec.
    const std::string reason = ec.message();
    std::filesystem::remove(tmp, ec);
    return core::Fail(core::Errorf("rename {}: {}", out.string(), reason));
  }
  return {};
}

core::Result<std::string> SignChallenge(std::string_view nonce, std::string_view agentID,
                                        std::int64_t timestamp, const Key& platformKey) {
  auto sig = Sign(platformKey, challengeMessage(nonce, agentID, timestamp));
  if (!sig) return core::Fail(sig.error());
  return EncodeHex(*sig);
}

}  // namespace mirelock::signing
