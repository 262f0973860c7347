#include "platform/host.h"

#include <unistd.h>

#include <cerrno>
#include <climits>

namespace mirelock::platform {

core::Result<std::string> Hostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) {
    return core::Fail(core::Error::Wrap("hostname", core::FromErrno(errno)));
  }
  return std::string(buf);
}

}  // namespace mirelock::platform
