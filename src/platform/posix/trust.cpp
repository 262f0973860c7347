#include "platform/trust.h"

namespace mirelock::platform {

// The system bundle is what OpenSSL's default verify paths name.
bool HasNativeRootStore() { return false; }

core::Result<std::vector<std::string>> SystemRootCertificates() {
  return std::vector<std::string>{};
}

}  // namespace mirelock::platform
