#include "platform/host.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <system_error>

namespace mirelock::platform {

core::Result<std::string> Hostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) {
    return core::Fail(core::Error::Wrap("hostname", core::FromErrno(errno)));
  }
  return std::string(buf);
}

core::Result<std::filesystem::path> ExecutablePath() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec)
    return core::Fail(core::Error::Wrap("readlink /proc/self/exe", core::Error(ec.message())));
  return path;
}

}  // namespace mirelock::platform
