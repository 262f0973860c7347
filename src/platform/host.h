// Facts about the host the program runs on.
#pragma once

#include <string>

#include "core/error.h"

namespace mirelock::platform {

// The system's host name. Fails with "hostname: <reason>" when the system cannot tell.
core::Result<std::string> Hostname();

}  // namespace mirelock::platform
