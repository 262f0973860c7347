/*
 * Answers host questions on POSIX from uname, gethostname, geteuid and /proc/self/exe. The
 * executable path is read once into a function-local static, and a namespace-scope initializer
 * forces that read at load time. ExecutablePath then returns the start-up path and reads /proc
 * again only when that first read failed. OSVersion falls back to an os-release PRETTY_NAME when
 * uname fails.
 */
#include "platform/host.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string_view>

#include "platform/paths.h"

namespace mirelock::platform {
namespace {

// PRETTY_NAME of an os-release file, unquoted; empty when absent.
std::string prettyName(std::string_view text) {
  constexpr std::string_view kKey = "PRETTY_NAME=";
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.starts_with(kKey)) continue;
    line.remove_prefix(kKey.size());
    // Strips one pair of matching quotes: "Debian" gives Debian, while a lone quote or a
    // mismatched pair is kept as it is.
    if (line.size() >= 2 && (line.front() == '"' || line.front() == '\'') &&
        line.back() == line.front()) {
      line = line.substr(1, line.size() - 2);
    }
    return std::string(line);
  }
  return {};
}

}  // namespace

core::Result<std::string> Hostname() {
  // The buffer is zeroed and gethostname gets one byte less than its size, so the result ends in a
  // NUL even when a long name is truncated without one.
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) {
    return core::Fail(core::Error::Wrap("hostname", core::FromErrno(errno)));
  }
  return std::string(buf);
}

std::string OSVersion() {
  utsname u{};
  if (::uname(&u) == 0) return std::string(u.sysname) + " " + u.release;
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    // The limit keeps a huge or endless file from exhausting memory; a missing or unreadable file
    // just moves on to the next candidate.
    if (auto text = ReadFile(path, 64 * 1024)) {
      if (auto name = prettyName(*text); !name.empty()) return name;
    }
  }
  return "unknown";
}

namespace {

core::Result<std::filesystem::path> readSelfExe() {
  std::string buf(PATH_MAX, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return core::Fail(core::Error::Wrap("executable path", core::FromErrno(errno)));
  buf.resize(static_cast<size_t>(n));
  return std::filesystem::path(buf);
}

// Once an upgrade has renamed a new file over the executable, /proc/self/exe names the old,
// unlinked one ("<path> (deleted)"): the path is taken while it still names the installed file.
const core::Result<std::filesystem::path>& atStart() {
  static const core::Result<std::filesystem::path> path = readSelfExe();
  return path;
}
// Initialising this constant runs atStart during static initialisation, so the path is taken at
// load time rather than at the first ExecutablePath call.
[[maybe_unused]] const bool kReadAtLoad = atStart().has_value();

}  // namespace

core::Result<std::filesystem::path> ExecutablePath() {
  if (const auto& path = atStart(); path) return path;
  return readSelfExe();
}

bool IsPrivileged() { return ::geteuid() == 0; }

NativeFirewall HostFirewall() { return NativeFirewall::kNftables; }

bool LogsCommandAvailable() { return true; }

}  // namespace mirelock::platform
