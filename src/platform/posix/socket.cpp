#include "platform/socket.h"

#include <sys/socket.h>

#include <cerrno>

namespace mirelock::platform {

// A port held by a listening socket still cannot be bound with SO_REUSEADDR here; it only lets
// a port in TIME_WAIT be taken again.
core::Status SetExclusiveListenAddress(NativeSocket socket) {
  const int one = 1;
  if (setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return core::Fail(core::FromErrno(errno));
  }
  return {};
}

}  // namespace mirelock::platform
