// Configuration access shared by the commands that change settings (config set, the port
// commands).
#pragma once

#include "config/config.h"
#include "core/error.h"

namespace mirelock::cli {

// config::LockForUpdate for a command: the configuration to change and save under the file's
// lock (hold the result until config::Save returns): the defaults when there is no file yet,
// the file's content when it parses. A file that exists but cannot be read or parsed is an
// error naming the problem, so that the caller never saves defaults over the operator's
// settings.
core::Result<config::LockedConfig> loadConfigForUpdate();

}  // namespace mirelock::cli
