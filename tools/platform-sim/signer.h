// The simulator's own test CA and the material it signs: the "platform" certificate that signs
// challenge answers, and release files in every variant the release endpoint can serve. Keys
// are made at start and never leave the process (only the CA public key is shown).
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform_sim.h"

namespace mirelock::platformsim {

class Signer {
 public:
  // caPrivateKey: the CA's seed in hexadecimal; empty makes a fresh CA key.
  static core::Result<std::unique_ptr<Signer>> Create(std::string_view caPrivateKey = {});
  virtual ~Signer() = default;

  // 64 lower-case hexadecimal digits.
  virtual std::string CAPublicKeyHex() const = 0;
  // The data of an auth_response: certificate, signature over nonce|agentID|timestamp,
  // agent_id and timestamp. `corrupt` makes the signature cover another message.
  virtual core::Result<nlohmann::json> AuthResponse(std::string_view nonce,
                                                    std::string_view agentID,
                                                    std::int64_t timestamp, bool corrupt) const = 0;
  // content with the trailer that `kind` asks for (kUnsigned: content alone).
  virtual core::Result<std::string> Release(ReleaseKind kind, std::string_view content) const = 0;
};

}  // namespace mirelock::platformsim
