// `service`: the agent under the Windows Service Control Manager. On other systems the service
// manager starts `mirelock start` itself (the systemd unit), so the command only says so.
#include "platform/service.h"

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "cli/command.h"
#include "cli/output.h"
#include "cli/start.h"
#include "config/config.h"
#include "core/log.h"
#include "platform/host.h"
#include "platform/process.h"

namespace mirelock::cli {
namespace {

constexpr char kServiceName[] = "mirelock";

// Every service command's failure where the system has no service manager of this kind.
core::Status windowsOnly() {
  return core::Fail(
      "the service command is for Windows only; on Linux the systemd unit mirelock.service "
      "runs the agent ('systemctl enable --now mirelock')");
}

core::Status serviceError(const core::Error& err) {
  if (core::Is(err, platform::ErrNotSupported)) return windowsOnly();
  return core::Fail(err);
}

core::Status runInstall() {
  if (!platform::HasServiceManager()) return windowsOnly();
  // A service that cannot start would only be restarted again and again.
  if (auto st = checkInitialized(); !st) return st;
  auto exe = platform::ExecutablePath();
  if (!exe) return core::Fail(core::Error::Wrap("failed to find this executable", exe.error()));
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::absolute(config::ConfigDir(), ec);
  if (ec) {
    return core::Fail(
        core::Errorf("failed to resolve the configuration directory: {}", ec.message()));
  }
  // The service account's own APPDATA is not this user's: the service is told where the
  // configuration is.
  platform::ServiceDefinition def{
      .Name = kServiceName,
      .DisplayName = "Mirelock",
      .Description =
          "Mirelock honeypot agent: traps, slows down and bans attackers on idle ports "
          "and reports to the management platform.",
      .Executable = *exe,
      .Args = {"service", "run", "--config-dir", dir.string()},
  };
  auto restarts = platform::InstallService(def);
  if (!restarts) return serviceError(restarts.error());
  printSuccess("Service \"{}\" installed (starts automatically{})", kServiceName,
               *restarts ? ", restarts on failure" : "");
  if (!*restarts) {
    printWarning("This system's service manager cannot restart the service when it fails");
  }
  printText(fmt::format("  {} {}\n", dim("Configuration:"), dir.string()));
  printText(fmt::format("  Start it now with {}\n", cyan("sc start mirelock")));
  return {};
}

core::Status runUninstall() {
  if (auto st = platform::UninstallService(kServiceName); !st) return serviceError(st.error());
  printSuccess("Service \"{}\" removed", kServiceName);
  return {};
}

// What the service manager runs. Nobody reads the console of a service: the failure goes to
// the log as well (logging.file names the file).
core::Status runService(const std::string& configDir) {
  if (!platform::HasServiceManager()) return windowsOnly();
  if (configDir.empty() || !std::filesystem::path(configDir).is_absolute()) {
    return core::Fail(core::Errorf("--config-dir must be an absolute path, not \"{}\"", configDir));
  }
  config::UseConfigDir(configDir);
  auto st = platform::RunAsService(kServiceName, [&configDir] {
    auto ran = runStart(StartOptions{});
    // After start's own shutdown: the stream closed, the store flushed, the PID file gone.
    if (ran) {
      core::Logf("Service stopped");
    } else {
      core::Logf("Error: {}", ran.error().text());
      core::Logf("Service stopped with an error (configuration {})", configDir);
    }
    return ran;
  });
  if (!st) return serviceError(st.error());
  return {};
}

}  // namespace

void registerServiceCommands(Command& root) {
  Command& group = root.AddCommand({
      .Use = "service",
      .short_ = "Run the agent as a Windows service",
      .long_ = "Register the agent with the Windows Service Control Manager, or remove it.\n"
               "The service starts at boot, runs as the system account with this user's\n"
               "configuration directory, restarts when it fails, and stops gracefully as on\n"
               "Ctrl+C. 'mirelock status' and 'mirelock stop' work with it as with 'start'.",
  });
  group.AddCommand({.Use = "install",
                    .short_ = "Register the agent as a service that starts automatically",
                    .Args = ExactArgs(0),
                    .Run = [](Command&, const Args&) { return runInstall(); }});
  group.AddCommand({.Use = "uninstall",
                    .short_ = "Stop the service and remove it",
                    .Args = ExactArgs(0),
                    .Run = [](Command&, const Args&) { return runUninstall(); }});
  auto configDir = std::make_shared<std::string>();
  Command& run = group.AddCommand({
      .Use = "run",
      .short_ = "Run as the service (what the Service Control Manager starts)",
      .Args = ExactArgs(0),
      .Run = [configDir](Command&, const Args&) { return runService(*configDir); },
  });
  run.StringFlag(configDir.get(), "config-dir", '\0',
                 "The configuration directory of the service's run (absolute)");
}

}  // namespace mirelock::cli
