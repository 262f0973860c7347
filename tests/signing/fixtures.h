// Throwaway keys and signed material for the signing tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "signing/issue.h"
#include "signing/json.h"
#include "signing/signing.h"

namespace mirelock::signing::testing {

// A fixed "now" for every check, so expiry edges do not depend on the wall clock:
// 2027-01-15T08:00:00Z.
inline constexpr std::int64_t kNow = 1'800'000'000;

inline KeyPair MustKeyPair() {
  auto k = GenerateKeyPair();
  EXPECT_TRUE(k.has_value());
  return k.value_or(KeyPair{});
}

// A certificate whose texts are exactly as given, signed over its canonical string by caKey;
// unlike IssueCertificate it lets a test write any public key text.
inline Certificate SignedCert(Certificate cert, const Key& caKey) {
  auto sig = Sign(caKey, canonicalString(cert));
  EXPECT_TRUE(sig.has_value());
  cert.CASignature = sig ? EncodeHex(*sig) : "";
  return cert;
}

inline std::string LE32(std::uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}

// content + trailerJSON + its length + magic.
inline std::string WithTrailer(const std::string& content, const std::string& trailerJSON) {
  return content + trailerJSON + LE32(static_cast<std::uint32_t>(trailerJSON.size())) +
         std::string(kMagic);
}

inline std::string Hex(const Key& k) { return EncodeHex(k); }

}  // namespace mirelock::signing::testing
