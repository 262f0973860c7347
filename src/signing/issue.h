// The producing side of signing: key pairs, certificates, signature trailers and challenge
// answers, in exactly the layout and canonical strings that signing.h checks. Used by the
// mirelock-sign tool (release builds), the platform simulator and tests; the agent itself only
// verifies.
//
// Keys are raw Ed25519: a private key is its 32-byte seed (RFC 8032), a public key 32 bytes.
// Key files hold the key as 64 hexadecimal digits and a newline. Safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"
#include "signing/signing.h"

namespace mirelock::signing {

using Key = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

struct KeyPair {
  Key PrivateKey;  // the seed
  Key PublicKey;
};

// A fresh key pair from the system's secure random source.
core::Result<KeyPair> GenerateKeyPair();
// The key pair of a given seed.
core::Result<KeyPair> KeyPairFromPrivateKey(const Key& privateKey);

// Pure Ed25519 signature of message.
core::Result<Signature> Sign(const Key& privateKey, std::string_view message);

// "<64 hex digits>\n".
std::string EncodeKeyText(const Key& key);
// The key of a key file's text: 64 hexadecimal digits, surrounding white space ignored.
core::Result<Key> ParseKeyText(std::string_view text);

// A certificate for publicKey, its texts as given and the key in lower-case hexadecimal, signed
// by the CA's private key. Refuses a key ID or purpose that contains "|" (the canonical string's
// separator), and a purpose that is empty.
core::Result<Certificate> IssueCertificate(std::string_view keyID, const Key& publicKey,
                                           std::string_view purpose, std::int64_t notAfter,
                                           const Key& caPrivateKey);

// The compact JSON text of a certificate (the certificate file of mirelock-sign) and back.
core::Result<std::string> CertificateText(const Certificate& cert);
core::Result<Certificate> ParseCertificateText(std::string_view text);

// The bytes to append to content whose SHA-256 digest is `digest`: trailer JSON, its length
// and the magic.
core::Result<std::string> MakeTrailer(const std::array<std::uint8_t, 32>& digest,
                                      const Certificate& cert, const Key& releaseKey);
// content followed by its trailer.
core::Result<std::string> SignBinaryBytes(std::string_view content, const Certificate& cert,
                                          const Key& releaseKey);
// Signs the file at in and writes the signed file to out (in itself when they are the same:
// the trailer is then appended in place). The content is hashed in pieces. Refuses a file that
// already ends with the magic, since its old trailer would become part of the signed content.
// A new out file gets in's permission bits.
core::Status SignBinaryFile(const std::filesystem::path& in, const std::filesystem::path& out,
                            const Certificate& cert, const Key& releaseKey);

// Hexadecimal signature of challengeMessage(nonce, agentID, timestamp): the `signature` of an
// auth_response.
core::Result<std::string> SignChallenge(std::string_view nonce, std::string_view agentID,
                                        std::int64_t timestamp, const Key& platformKey);

}  // namespace mirelock::signing
