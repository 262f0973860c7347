/*
 * Wraps OpenSSL for Ed25519 signing from a 32-byte seed, verification with a raw 32-byte public
 * key, secure random bytes and SHA-256. Keys and digest contexts are held in unique_ptrs whose
 * deleters call OpenSSL's free functions. Failures become errors that carry OpenSSL's queued error
 * text through opensslError. A Sha256 keeps its context and a sticky success flag in State: any
 * failed Update makes Final fail, and Final ends the hash.
 */
#include "signing/crypto.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <string>

namespace mirelock::signing::crypto {
namespace {

// Deleters so that unique_ptr frees keys and contexts with OpenSSL's own functions.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// The text of OpenSSL's most recent error on this thread, after `what`.
core::Error opensslError(std::string_view what) {
  // Reads the oldest queued error, then clears the rest so that later calls do not report stale
  // errors.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  // With nothing queued the error is `what` alone.
  if (code == 0) return core::Error(std::string(what));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return core::Errorf("{}: {}", what, buf);
}

// The seed is the raw private key; the pointer is null when OpenSSL rejects it.
PkeyPtr privateKey(const std::array<std::uint8_t, 32>& seed) {
  return PkeyPtr(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
}

}  // namespace

bool Ed25519Verify(std::span<const std::uint8_t> publicKey, std::span<const std::uint8_t> signature,
                   std::string_view message) {
  // Wrong sizes fail here without calling OpenSSL: the key must be 32 bytes and the signature 64.
  if (publicKey.size() != 32 || signature.size() != 64) return false;
  PkeyPtr key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  // Ed25519 uses the one-shot verify with no digest named. Any failed step makes `ok` false.
  bool ok =
      key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
      EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  // A failed check leaves OpenSSL errors queued on this thread; they are not ours to report.
  ERR_clear_error();
  return ok;
}

core::Result<std::array<std::uint8_t, 64>> Ed25519Sign(const std::array<std::uint8_t, 32>& seed,
                                                       std::string_view message) {
  PkeyPtr key = privateKey(seed);
  if (!key) return core::Fail(opensslError("failed to load Ed25519 private key"));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  std::array<std::uint8_t, 64> sig{};
  // In-out length: OpenSSL writes the signature size back, and anything other than 64 counts as
  // failure.
  size_t len = sig.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      len != sig.size()) {
    return core::Fail(opensslError("failed to sign"));
  }
  return sig;
}

core::Result<std::array<std::uint8_t, 32>> Ed25519PublicKey(
    const std::array<std::uint8_t, 32>& seed) {
  PkeyPtr key = privateKey(seed);
  std::array<std::uint8_t, 32> pub{};
  size_t len = pub.size();
  // The derived public key must come back exactly 32 bytes long.
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != 32) {
    return core::Fail(opensslError("failed to derive Ed25519 public key"));
  }
  return pub;
}

core::Status RandomBytes(std::span<std::uint8_t> out) {
  // The size is narrowed to int for RAND_bytes.
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return core::Fail(opensslError("secure random source failed"));
  }
  return {};
}

// OK goes false at the first failed step and stays false.
struct Sha256::State {
  MdCtxPtr Ctx;
  bool OK = false;
};

// A failed setup does not throw; OK stays false and Final reports the error.
Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->Ctx.reset(EVP_MD_CTX_new());
  state_->OK = state_->Ctx && EVP_DigestInit_ex(state_->Ctx.get(), EVP_sha256(), nullptr) == 1;
}

Sha256::~Sha256() = default;

bool Sha256::Update(const void* data, std::size_t size) {
  // Once OK is false, later updates skip OpenSSL and keep returning false.
  state_->OK = state_->OK && EVP_DigestUpdate(state_->Ctx.get(), data, size) == 1;
  return state_->OK;
}

core::Result<Digest> Sha256::Final() {
  Digest out{};
  unsigned int len = 0;
  if (!state_->OK || EVP_DigestFinal_ex(state_->Ctx.get(), out.data(), &len) != 1 ||
      len != out.size()) {
    state_->OK = false;
    return core::Fail(opensslError("SHA-256 failed"));
  }
  // OK is cleared after a successful Final too, so the object hashes once; further Update or Final
  // calls fail.
  state_->OK = false;
  return out;
}

// The result of Update is not checked here because Final reports any failure.
core::Result<Digest> Sha256Of(std::string_view data) {
  Sha256 h;
  h.Update(data.data(), data.size());
  return h.Final();
}

}  // namespace mirelock::signing::crypto
