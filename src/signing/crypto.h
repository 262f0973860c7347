// OpenSSL EVP behind plain types, for this library's own files only: pure Ed25519 (RFC 8032)
// and SHA-256. OpenSSL headers stay in crypto.cpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "core/error.h"

namespace mirelock::signing::crypto {

using Digest = std::array<std::uint8_t, 32>;

// True only for a 32-byte key and a 64-byte signature that verifies over message.
bool Ed25519Verify(std::span<const std::uint8_t> publicKey, std::span<const std::uint8_t> signature,
                   std::string_view message);
core::Result<std::array<std::uint8_t, 64>> Ed25519Sign(const std::array<std::uint8_t, 32>& seed,
                                                       std::string_view message);
core::Result<std::array<std::uint8_t, 32>> Ed25519PublicKey(
    const std::array<std::uint8_t, 32>& seed);

core::Status RandomBytes(std::span<std::uint8_t> out);

// Incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // False once OpenSSL has failed; Final then fails too.
  bool Update(const void* data, std::size_t size);
  core::Result<Digest> Final();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

core::Result<Digest> Sha256Of(std::string_view data);

}  // namespace mirelock::signing::crypto
