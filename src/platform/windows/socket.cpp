#include "platform/socket.h"

// winsock2.h before windows.h, which win_error.h pulls in.
// clang-format off
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include "platform/windows/win_error.h"
// clang-format on

namespace mirelock::platform {

// Windows binds a port in TIME_WAIT without any option; SO_EXCLUSIVEADDRUSE also keeps any
// later socket, SO_REUSEADDR or not, off the port while this one holds it.
core::Status SetExclusiveListenAddress(NativeSocket socket) {
  const BOOL one = TRUE;
  if (setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                 reinterpret_cast<const char*>(&one), sizeof one) != 0) {
    return core::Fail(FromWin32(static_cast<DWORD>(WSAGetLastError())));
  }
  return {};
}

}  // namespace mirelock::platform
