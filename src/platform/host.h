// Facts about the host the program runs on.
#pragma once

#include <filesystem>
#include <string>

#include "core/error.h"

namespace mirelock::platform {

// The system's host name. Fails with "hostname: <reason>" when the system cannot tell.
core::Result<std::string> Hostname();

// The absolute path of the running executable's file, as the system reports it (on Linux the
// target of /proc/self/exe, so symbolic links are already resolved).
core::Result<std::filesystem::path> ExecutablePath();

}  // namespace mirelock::platform
