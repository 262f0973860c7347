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

core::Result<std::filesystem::path> ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0)
      return core::Fail(core::Error::Wrap("GetModuleFileName", FromWin32(GetLastError())));
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(buf);
    }
    buf.resize(buf.size() * 2);  // truncated: try a larger buffer
  }
}

}  // namespace mirelock::platform
