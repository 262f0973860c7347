// Checks of signed material against one trust anchor, the CA's Ed25519 public key fixed at build
// time: release executables, which carry a signature trailer at the end of the file, and the
// platform's answer to the stream's authentication challenge.
//
// The chain has two levels, pure Ed25519 (RFC 8032, no pre-hash, no context) throughout: the CA
// signs a Certificate that binds a second key to a purpose and an expiry; that key signs the
// executable's SHA-256 digest or the challenge answer.
//
// Layout of a signed file of total length T:
//   [0, N)          the executable's content, N = T - L - 12; this part is hashed
//   [N, N + L)      the trailer: UTF-8 JSON text of one BinaryTrailer object
//   [T - 12, T - 8) L, unsigned 32-bit little-endian, 1 <= L <= 10 MiB
//   [T - 8, T)      the magic "MLSIG002"
//
// Every function is a pure computation (or reads one file) and is safe from any thread. Each
// returns success or an error; the fixed values below are compared with core::Is. ErrNotSigned,
// ErrNoCAKey and (when the signature decoded) ErrCertSignature and ErrBinarySignature come back
// unwrapped; ErrInvalidTrailer, ErrCertExpired and ErrCertPurpose carry a detail after their text
// ("<value text>: <detail>").
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace mirelock::signing {

// A key certified by the CA. The texts are kept exactly as received: the CA signed them as they
// stand, so an upper-case key stays upper case.
struct Certificate {
  std::string KeyID;        // key_id: name of the certified key, shown in log lines
  std::string PublicKey;    // public_key: the certified Ed25519 key (32 bytes) in hexadecimal
  std::string Purpose;      // purpose: "release" or "platform"
  std::int64_t NotAfter{};  // not_after: last valid second, Unix seconds (UTC)
  std::string CASignature;  // ca_signature: CA signature over canonicalString(), hexadecimal
};

struct BinaryTrailer {
  signing::Certificate Certificate;  // certificate: of the release key
  std::string Signature;  // signature: release key over SHA-256 of the content, hexadecimal
};

inline constexpr std::string_view kMagic = "MLSIG002";
inline constexpr std::uint32_t kMaxTrailerLength = 10u * 1024 * 1024;
// Trailer length field plus magic.
inline constexpr std::size_t kTrailerFooterSize = 12;
inline constexpr std::string_view kPurposeRelease = "release";
inline constexpr std::string_view kPurposePlatform = "platform";

extern const core::Error ErrNotSigned;        // "binary is not signed"
extern const core::Error ErrInvalidTrailer;   // "invalid signature trailer"
extern const core::Error ErrCertExpired;      // "certificate has expired"
extern const core::Error ErrCertPurpose;      // "certificate purpose mismatch"
extern const core::Error ErrCertSignature;    // "certificate CA signature is invalid"
extern const core::Error ErrBinarySignature;  // "binary signature is invalid"
extern const core::Error ErrNoCAKey;          // "no CA public key embedded (development build)"

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Strict hexadecimal: an even number of digits, either case, nothing else (no blanks, no
// prefix). The error names the first offending character or the odd length.
core::Result<Bytes> DecodeHex(std::string_view text);
// Lower-case hexadecimal.
std::string EncodeHex(ByteView bytes);

// "<KeyID>|<PublicKey>|<Purpose>|<NotAfter>", NotAfter in decimal: the bytes the CA signs.
std::string canonicalString(const Certificate& cert);
// "<nonce>|<agent identifier>|<timestamp>", timestamp in decimal: the bytes the platform key
// signs.
std::string challengeMessage(std::string_view nonce, std::string_view agentID,
                             std::int64_t timestamp);

// The current time in whole Unix seconds; the default `now` of the checks below.
std::int64_t UnixNow();

// The build's CA key text (the MIRELOCK_CA_PUBLIC_KEY build setting); empty in a development
// build.
std::string_view CAPublicKey();
// The 32 key bytes of `text`: ErrNoCAKey when it is empty, "failed to decode CA public key:
// <reason>" when it is not hexadecimal, "invalid CA public key size: <n> bytes" when not 32 bytes.
core::Result<Bytes> decodeCAPublicKey(std::string_view text);
// decodeCAPublicKey(CAPublicKey()).
core::Result<Bytes> getCAPublicKey();

// Purpose, then expiry (NotAfter < now fails; the current second is still valid), then the CA
// signature over canonicalString(). A CA key that is not 32 bytes fails with
// "invalid CA public key size: <n> bytes".
core::Status VerifyCertificateWithCA(const Certificate& cert, std::string_view expectedPurpose,
                                     ByteView caPublicKey, std::int64_t now = UnixNow());

// A whole signed executable held in memory.
core::Status VerifyBinaryBytesWithCA(std::string_view data, ByteView caPublicKey,
                                     std::int64_t now = UnixNow());
// The file at path, with the same results as VerifyBinaryBytesWithCA over its content. The file
// is not loaded whole: the footer and the trailer are read first and the content is hashed in
// pieces, so a 20 MB executable costs one buffer. I/O failures: "failed to read binary: <cause>"
// around "open <path>: <reason>" or "read <path>: <reason>".
core::Status VerifyBinaryWithCA(const std::filesystem::path& path, ByteView caPublicKey,
                                std::int64_t now = UnixNow());
// With the CA key decoded from caPublicKeyText (decodeCAPublicKey's errors unchanged, before
// the file is touched).
core::Status VerifyBinary(const std::filesystem::path& path, std::string_view caPublicKeyText);
// With the build's CA key.
core::Status VerifyBinary(const std::filesystem::path& path);

// Finds the running executable; injectable so that a test can make it fail.
using ExecutablePathFn = std::function<core::Result<std::filesystem::path>()>;
// The running executable's own file: "failed to find own binary: <cause>" when findSelf fails, else
// VerifyBinary(path, caPublicKeyText).
core::Status VerifySelf(const ExecutablePathFn& findSelf, std::string_view caPublicKeyText);
// With the platform's executable path and the build's CA key.
core::Status VerifySelf();

// The integrity check `start` runs before anything else: VerifySelf, where only a build without
// a CA key (ErrNoCAKey, a development build) may run unsigned. In a build with a CA key every
// failure is returned, ErrNotSigned included: a release whose trailer was stripped is as
// untrustworthy as one whose bytes were changed.
core::Status CheckSelfIntegrity(const ExecutablePathFn& findSelf, std::string_view caPublicKeyText);
// With the platform's executable path and the build's CA key.
core::Status CheckSelfIntegrity();

// The platform's auth_response: certificate of purpose "platform", then its key's signature
// (hexadecimal) over challengeMessage(nonce, agentID, timestamp). Neither the timestamp nor the
// agent identifier is compared with anything; freshness comes from the caller's nonce.
core::Status VerifyPlatformChallengeWithCA(const Certificate& cert, std::string_view signature,
                                           std::string_view nonce, std::string_view agentID,
                                           std::int64_t timestamp, ByteView caPublicKey,
                                           std::int64_t now = UnixNow());
core::Status VerifyPlatformChallenge(const Certificate& cert, std::string_view signature,
                                     std::string_view nonce, std::string_view agentID,
                                     std::int64_t timestamp, std::string_view caPublicKeyText);
// With the build's CA key.
core::Status VerifyPlatformChallenge(const Certificate& cert, std::string_view signature,
                                     std::string_view nonce, std::string_view agentID,
                                     std::int64_t timestamp);

// Reads the JSON text of one trailer. Absent or null members stay empty, unknown members are
// ignored; anything that is not an object of the right member types fails with the reason.
core::Result<BinaryTrailer> parseTrailer(std::string_view json);

}  // namespace mirelock::signing
