/*
 * Answers host questions on Windows: the DNS host name, the version line that cmd's ver prints,
 * this executable's path, and whether the process token is elevated. The firewall is always netsh,
 * and there is no logs command. Each Win32 failure is wrapped with the operation's name.
 */
#include "platform/host.h"

#include <chrono>

#include "platform/process.h"
#include "platform/windows/win_error.h"

namespace mirelock::platform {

core::Result<std::string> Hostname() {
  char buf[256] = {};
  // n goes in as the buffer's size and comes back as the name's length without its terminator.
  DWORD n = sizeof buf;
  if (!GetComputerNameExA(ComputerNamePhysicalDnsHostname, buf, &n)) {
    return core::Fail(core::Error::Wrap("hostname", FromWin32(GetLastError())));
  }
  return std::string(buf, n);
}

std::string OSVersion() {
  // "Microsoft Windows [Version 10.0.19045.3930]", as the system itself words it.
  auto r = NewCommandRunner()->Run(core::Context().WithTimeout(std::chrono::seconds(10)), "cmd",
                                   {"/c", "ver"});
  // A command that cannot run, or whose result is not Ok within ten seconds, gives "unknown".
  if (!r || !r->Ok()) return "unknown";
  std::string text = r->Output;
  // Trims the blanks and line breaks that ver prints around its line; output of blanks only gives
  // "unknown".
  const auto b = text.find_first_not_of(" \r\n\t");
  if (b == std::string::npos) return "unknown";
  const auto e = text.find_last_not_of(" \r\n\t");
  return text.substr(b, e - b + 1);
}

core::Result<std::filesystem::path> ExecutablePath() {
  std::wstring buf(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  // A length equal to the buffer's size means the path was cut short, so it is treated as a
  // failure.
  if (n == 0 || n >= buf.size()) {
    return core::Fail(core::Error::Wrap("executable path", FromWin32(GetLastError())));
  }
  buf.resize(n);
  return std::filesystem::path(buf);
}

bool IsPrivileged() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  const bool ok =
      GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) != 0;
  CloseHandle(token);
  return ok && elevation.TokenIsElevated != 0;
}

NativeFirewall HostFirewall() { return NativeFirewall::kNetsh; }

bool LogsCommandAvailable() { return false; }

}  // namespace mirelock::platform
