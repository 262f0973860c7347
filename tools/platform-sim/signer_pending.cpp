// Until the signing library is part of this tree: no CA, so nothing can be signed.
#include "signer.h"

namespace mirelock::platformsim {

namespace {

class PendingSigner final : public Signer {
 public:
  std::string CAPublicKeyHex() const override { return ""; }
  core::Result<nlohmann::json> AuthResponse(std::string_view, std::string_view, std::int64_t,
                                            bool) const override {
    return core::Fail("signing is not available in this build");
  }
  core::Result<std::string> Release(ReleaseKind kind, std::string_view content) const override {
    if (kind == ReleaseKind::kUnsigned) return std::string(content);
    return core::Fail("signing is not available in this build");
  }
};

}  // namespace

core::Result<std::unique_ptr<Signer>> Signer::Create() {
  return std::unique_ptr<Signer>(std::make_unique<PendingSigner>());
}

}  // namespace mirelock::platformsim
