/*
 * Windows build of the nftables backend factory: it always fails and names the usable backends.
 */
#include "ban/backend.h"

namespace mirelock::ban {

core::Result<std::unique_ptr<Backend>> NewNftablesBackend() {
  return core::Fail(
      "nftables ban backend unavailable: nftables exists only on Linux; set ban.backend to "
      "\"netsh\" (the default here) or \"none\"");
}

}  // namespace mirelock::ban
