#include "platform/host.h"

#include "platform/windows/win_error.h"

namespace mirelock::platform {

core::Result<std::string> Hostname() {
  char buf[256] = {};
  DWORD n = sizeof buf;
  if (!GetComputerNameExA(ComputerNamePhysicalDnsHostname, buf, &n)) {
    return core::Fail(core::Error::Wrap("hostname", FromWin32(GetLastError())));
  }
  return std::string(buf, n);
}

}  // namespace mirelock::platform
