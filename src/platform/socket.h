// Options of the sockets the agent listens on, which differ in meaning between the systems.
#pragma once

#include <cstdint>

#include "core/error.h"

namespace mirelock::platform {

// A socket as the system names it (POSIX: a descriptor; Windows: a SOCKET handle), as an
// Asio socket's native_handle() gives it.
using NativeSocket = std::uintptr_t;

// Sets, on a TCP socket not yet bound, the option that makes a port this socket listens on its
// own: no other socket may bind the port while it is held, yet a port that an earlier run left
// in TIME_WAIT can be bound again at once. POSIX: SO_REUSEADDR. Windows: SO_EXCLUSIVEADDRUSE
// (SO_REUSEADDR there would let the socket bind a port that another socket already holds).
// Fails with the system's reason.
core::Status SetExclusiveListenAddress(NativeSocket socket);

}  // namespace mirelock::platform
