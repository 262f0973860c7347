// Running the agent under the system's service manager: the Service Control Manager on
// Windows. Elsewhere every function fails with Is(err, ErrNotSupported) (process.h): there the
// service manager (systemd) starts the program as any other command.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/error.h"

namespace mirelock::platform {

// Whether this system has such a service manager (Windows).
bool HasServiceManager();

struct ServiceDefinition {
  std::string Name;         // the key name, as `sc` and `net start` take it
  std::string DisplayName;  // shown in the services list
  std::string Description;
  std::filesystem::path Executable;  // an absolute path
  std::vector<std::string> Args;     // passed to the program one by one, as given
};

// Registers the service: started at boot, run as the system account, restarted by the manager
// when it fails (after 1 minute, again after 1 minute, then after 5 minutes; the count starts
// afresh after a day without failure). True when the restart rule is set; false when the
// manager has no such setting (the service is registered without it). Fails with
// "install service <name>: <reason>", e.g. when it is registered already or this user may not
// register services.
core::Result<bool> InstallService(const ServiceDefinition& def);

// Stops the service when it runs (waiting for its end up to about a minute) and removes it.
// Fails with "uninstall service <name>: <reason>", e.g. when there is no such service.
core::Status UninstallService(const std::string& name);

// Connects this process to the service manager as service `name` and runs body as the
// service's work, on a thread of the manager's. The manager's stop and shut-down requests
// arrive as interrupt requests (signals.h), so body ends as it does on Ctrl+C; the service
// reports itself stopped when body returns, with a service-specific exit code of 1 when body
// failed (which the restart rule counts as a failure). Returns body's status. Fails with
// "run as service <name>: <reason>" when this process was not started by the service manager.
// Call once, from the main thread.
core::Status RunAsService(const std::string& name, const std::function<core::Status()>& body);

}  // namespace mirelock::platform
