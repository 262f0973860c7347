/*
 * Windows picks the netsh backend, run through the platform's command runner.
 */
#include "firewall/backend.h"
#include "platform/process.h"

namespace mirelock::firewall {

std::unique_ptr<Backend> NewDefaultBackend() {
  return NewNetshBackend(platform::NewCommandRunner());
}

}  // namespace mirelock::firewall
