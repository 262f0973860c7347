// `start`, `stop` and `status`: the agent in the foreground of this process, and the PID file
// through which the other two find it.
#include "cli/start.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "agent/agent.h"
#include "ban/backend.h"
#include "cli/agent_process.h"
#include "cli/command.h"
#include "cli/output.h"
#include "config/config.h"
#include "config/shared.h"
#include "core/context.h"
#include "core/duration.h"
#include "core/log.h"
#include "platform/host.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/resource.h"
#include "platform/signals.h"
#include "signing/signing.h"
#include "token/token.h"
#include "upgrade/upgrade.h"

namespace mirelock::cli {
namespace {

constexpr int kHighestPrivilegedPort = 1024;

// The PID file goes only when it still holds this process's ID: a file another process wrote
// is that process's to remove.
void removeOwnPIDFile(const std::filesystem::path& path) {
  auto text = platform::ReadRegularFile(path, kMaxPIDFileBytes);
  if (!text) return;
  auto pid = parsePID(*text);
  if (!pid || *pid != platform::CurrentProcessId()) return;
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

// Asks the confirmed agent to end. Its PID file is its own: it removes the file as it exits.
core::Status stopProcess(int pid) {
  if (!platform::ProcessExists(pid)) {
    printWarning("Mirelock process (PID {}) is not running", pid);
    return {};
  }
  if (auto st = platform::RequestProcessStop(pid); !st) {
    if (!platform::ProcessExists(pid)) {
      printWarning("Mirelock process (PID {}) is not running", pid);
      return {};
    }
    return core::Fail(core::Error::Wrap("failed to stop process", st.error()));
  }
  printSuccess("Mirelock stopped (PID {})", pid);
  return {};
}

// The ports the agent opens for this configuration and these flags.
std::size_t portsToOpen(const config::PortsConfig& ports, bool highPortsOnly) {
  std::vector<int> list = config::ResolvePorts(ports);
  if (highPortsOnly) {
    std::erase_if(list, [](int p) { return p <= kHighestPrivilegedPort; });
  }
  return list.size();
}

std::string tarpitStartText(const config::TarpitConfig& t) {
  if (!t.Enabled) return yellow("disabled");
  return green("enabled") + dim(" (delay: " + core::FormatDuration(t.Delay) + ")");
}

// Without root the agent can open only high ports and must not need root for its bans: the
// "none" backend, or one whose construction here says why it cannot work.
core::Status checkPrivileges(const StartOptions& opts, const config::Config& cfg) {
  if (platform::IsPrivileged()) return {};
  if (!opts.NoRoot) {
    return core::Fail(
        "mirelock start needs root to open ports up to 1024 and to ban in the firewall; run it "
        "as root, or pass --no-root to use only ports above 1024 with an unprivileged ban "
        "backend (ban.backend: none)");
  }
  if (cfg.Ban.Backend == ban::kBackendNone) return {};
  auto backend = ban::NewBackend(cfg.Ban.Backend);
  if (!backend) return core::Fail(backend.error());
  return {};
}

// The whole-binary fault tests shorten the sync and clean-up periods, which no setting or flag
// exposes: MIRELOCK_SYNC_INTERVAL and MIRELOCK_CLEANUP_INTERVAL, in duration notation. Left out
// of the help on purpose; a value that is not a positive duration keeps the product's period.
void applyPeriodOverrides(agent::Options& options) {
  const auto period = [](const char* name, core::Duration& into) {
    const auto text = platform::GetEnv(name);
    if (!text || text->empty()) return;
    auto d = core::ParseDuration(*text);
    if (!d || *d <= core::Duration::zero()) {
      core::Logf("Warning: ignoring {}={}: not a positive duration", name, *text);
      return;
    }
    into = *d;
  };
  period("MIRELOCK_SYNC_INTERVAL", options.SyncInterval);
  period("MIRELOCK_CLEANUP_INTERVAL", options.CleanupInterval);
}

// An upgrade that had to rename the running executable aside leaves it as "<name>.old"; this
// start runs the new file, so the old one has served its time.
void removeUpgradeBackup() {
  auto exe = platform::ExecutablePath();
  if (!exe) return;
  std::error_code ec;
  const std::filesystem::path target = std::filesystem::canonical(*exe, ec);
  if (ec) return;
  if (auto removed = upgrade::RemoveLeftoverBackup(target); !removed) {
    core::Logf("Warning: could not remove the previous executable: {}", removed.error().text());
  }
}

core::Status runWithAgent(const core::Context& ctx, const config::Config& cfg,
                          const token::Token& token, const StartOptions& opts) {
  // The busy allocating threads are the reactor's two; the other tasks wake now and then.
  // Two heaps keep the idle agent small without making those two wait for each other.
  platform::LimitAllocatorArenas(2);
  agent::Config ac{
      .Version = Version,
      .Token = token,
      .AppConfig = std::make_shared<config::Shared>(cfg),
      .DataDir = (config::ConfigDir() / "data").string(),
  };
  agent::Options options;
  options.HighPortsOnly = opts.NoRoot;
  applyPeriodOverrides(options);
  auto a = agent::Agent::New(std::move(ac), std::move(options));
  if (!a) return core::Fail(core::Error::Wrap("failed to create agent", a.error()));
  if (auto st = (*a)->Start(ctx); !st) {
    return core::Fail(core::Error::Wrap("agent error", st.error()));
  }
  if (auto st = (*a)->Stop(); !st) {
    printText(fmt::format("Warning: error during shutdown: {}\n", st.error().text()));
  }
  return {};
}

}  // namespace

core::Status checkInitialized() {
  if (!config::LoadSecret()) {
    return core::Fail("Mirelock not initialized. Run 'mirelock init --code <CODE>' first");
  }
  return {};
}

core::Status runStart(const StartOptions& opts) {
  if (auto st = signing::CheckSelfIntegrity(); !st) {
    return core::Fail(core::Error::Wrap("integrity check failed", st.error()));
  }
  if (auto st = checkInitialized(); !st) return st;
  auto cfg = config::Load();
  if (!cfg) return core::Fail(core::Error::Wrap("failed to load config", cfg.error()));
  auto secret = config::LoadSecret();
  if (!secret) return core::Fail(core::Error::Wrap("failed to load secret", secret.error()));
  if (auto st = checkPrivileges(opts, *cfg); !st) return st;
  // Held until this function returns, after the agent has stopped and the PID file is gone:
  // two agents of one configuration would register twice and share one store and ban cache.
  auto agentLock = lockForAgent();
  if (!agentLock) return core::Fail(agentLock.error());
  removeUpgradeBackup();
  // On this platform `mirelock logs` reads the agent's log lines from logging.file.
  if (!cfg->Logging.File.empty()) core::SetLogFile(cfg->Logging.File);

  const token::Token token =
      token::NewFromSecret(std::move(*secret), cfg->Cloud.APIURL, cfg->Cloud.ReceiverURL);
  printBanner(Version);

  core::CancelSource run;

  const std::filesystem::path pidPath = config::PidPath();
  core::Status wrote = config::EnsureConfigDir();
  if (wrote) {
    wrote = platform::WriteFileAtomic(pidPath, std::to_string(platform::CurrentProcessId()),
                                      platform::kSharedFileMode);
  }
  if (!wrote) printWarning("Failed to write PID file: {}", wrote.error().text());
  struct PIDFileRemover {
    std::filesystem::path Path;
    ~PIDFileRemover() { removeOwnPIDFile(Path); }
  } remover{pidPath};

  // Interrupt and termination requests end the run through its cancellation; the watch is
  // made and destroyed on this thread, the waiter only waits.
  platform::InterruptWatch watch;
  core::CancelSource waiterDone;
  std::jthread waiter([&] {
    if (watch.Wait(waiterDone.context())) {
      printText("\n");
      printInfo("Shutting down gracefully...");
      run.Cancel();
    }
  });
  struct WaiterStop {
    core::CancelSource& Done;
    core::CancelSource& Run;
    std::jthread& Thread;
    ~WaiterStop() {
      Run.Cancel();
      Done.Cancel();
      if (Thread.joinable()) Thread.join();
    }
  } waiterStop{waiterDone, run, waiter};

  const std::size_t count = portsToOpen(cfg->Ports, opts.NoRoot);
  if (count == 0) {
    printError("No ports configured");
    printText(fmt::format("  Run {} to see options\n", cyan("mirelock ports list")));
    return core::Fail("no ports configured");
  }

  printSuccess("Starting Mirelock");
  std::string lines = fmt::format("  {} {} ports\n", dim("Monitoring:"), count);
  lines += fmt::format("  {}  {}\n", dim("Tarpit:"), tarpitStartText(cfg->Tarpit));
  if (opts.Foreground) lines += fmt::format("  {}  {}\n", dim("Mode:"), cyan("foreground"));
  printText(lines + "\n");

  return runWithAgent(run.context(), *cfg, token, opts);
}

namespace {

// The PID file's process ID, when it has a readable one.
std::optional<int> pidFromFile() {
  auto text = readPIDFile();
  if (!text || !*text) return std::nullopt;
  auto pid = parsePID(**text);
  if (!pid) return std::nullopt;
  return *pid;
}

core::Status runStatus() {
  if (!config::IsInitialized()) {
    printText(fmt::format("{} {}\n\nRun {} to initialize.\n", bold("Status:"),
                          yellow("Not initialized"), cyan("mirelock init --code <CODE>")));
    return {};
  }
  const config::Config cfg = config::LoadOrDefault();

  // Running means: an agent of this configuration holds its lock, whatever the PID file says.
  RunningAgent agent;
  if (auto found = findRunningAgent(pidFromFile())) {
    agent = *found;
  } else {
    printWarning("Could not tell whether Mirelock is running: {}", found.error().text());
  }

  std::string out = fmt::format("{} ", bold("Status:"));
  if (agent.Running && agent.PID > 0) {
    out += fmt::format("{} {}\n", green("●"), green(fmt::format("Running (PID {})", agent.PID)));
  } else if (agent.Running) {
    out += fmt::format("{} {}\n", green("●"), green("Running (PID unknown)"));
  } else {
    out += fmt::format("{} {}\n", red("○"), red("Stopped"));
  }
  out += "\n";

  // Arithmetic, as the operator reads the settings: the profile's size, plus the custom
  // ports, minus the excluded ones.
  long long ports = static_cast<long long>(cfg.Ports.Custom.size());
  if (cfg.Ports.Profile != "custom") {
    ports += config::GetProfilePortCount(cfg.Ports.Profile) -
             static_cast<long long>(cfg.Ports.Exclude.size());
  }
  out += bold("Configuration:") + "\n";
  out += fmt::format("  {}  {}\n", dim("Profile:"), cfg.Ports.Profile);
  out += fmt::format("  {}    {}\n", dim("Ports:"), fmt::format("{} monitored", ports));
  out += fmt::format("  {}   ", dim("Tarpit:"));
  if (cfg.Tarpit.Enabled) {
    out += fmt::format("{} {}\n", green("enabled"),
                       dim("(delay: " + core::FormatDuration(cfg.Tarpit.Delay) + ")"));
  } else {
    out += yellow("disabled") + "\n";
  }
  out += fmt::format("  {}      {}\n", dim("API:"), cfg.Cloud.APIURL);
  if (!agent.Running) {
    out += fmt::format("\nRun {} to begin protecting your server.\n", cyan("mirelock start"));
  }
  printText(out);
  return {};
}

// Signals only the process confirmed to be this configuration's agent; a PID file or a
// command line naming anything else is reported, never acted on.
core::Status runStop() {
  auto text = readPIDFile();
  if (!text) return core::Fail(core::Error::Wrap("failed to read PID file", text.error()));
  std::optional<int> filePID;
  if (*text) {
    auto pid = parsePID(**text);
    if (!pid) return core::Fail(core::Error::Wrap("invalid PID file", pid.error()));
    // 0 and negative ids address process groups.
    if (*pid < 1) {
      return core::Fail(
          core::Error::Wrap("failed to find process", core::Errorf("invalid process ID {}", *pid)));
    }
    filePID = *pid;
  }
  auto agent = findRunningAgent(filePID);
  if (!agent) {
    return core::Fail(core::Error::Wrap(
        "could not tell whether Mirelock is running; nothing was signalled", agent.error()));
  }
  if (!agent->Running) {
    if (!filePID) {
      printWarning("Mirelock is not running (no PID file found)");
      return {};
    }
    removeStalePIDFile();
    printWarning("Mirelock process (PID {}) is not running", *filePID);
    if (platform::ProcessExists(*filePID)) {
      printText(fmt::format(
          "  PID {} belongs to another process, not to Mirelock: it was not signalled\n",
          *filePID));
    }
    return {};
  }
  if (agent->PID == 0) {
    return core::Fail(
        core::Errorf("Mirelock is running with this configuration, but its process could not be "
                     "confirmed ({}); nothing was signalled",
                     agent->Why));
  }
  return stopProcess(agent->PID);
}

}  // namespace

void registerStartCommands(Command& root) {
  auto opts = std::make_shared<StartOptions>();
  Command& start = root.AddCommand({
      .Use = "start",
      .short_ = "Start the honeypot",
      .long_ = "Start the honeypot agent in the foreground of this console: it opens the\n"
               "configured honeypot ports, bans every source that connects to them and reports\n"
               "to the platform until it is interrupted (Ctrl+C) or stopped with 'mirelock stop'.",
      .Run = [opts](Command&, const Args&) { return runStart(*opts); },
  });
  start.BoolFlag(&opts->Daemon, "daemon", 'd',
                 "Run as daemon in background (Linux only, deprecated)");
  start.BoolFlag(&opts->Foreground, "foreground", 'f', "Run in foreground (don't daemonize)");
  start.BoolFlag(&opts->Foreground, "fg", '\0', "Alias for --foreground");
  start.BoolFlag(&opts->NoRoot, "no-root", '\0',
                 "Allow running without root (only high ports >1024 will work)");
  start.HideFlag("daemon");
  start.HideFlag("fg");
  root.AddCommand({.Use = "stop",
                   .short_ = "Stop the running honeypot",
                   .Run = [](Command&, const Args&) { return runStop(); }});
  root.AddCommand({.Use = "status",
                   .short_ = "Show honeypot status",
                   .Run = [](Command&, const Args&) { return runStatus(); }});
}

}  // namespace mirelock::cli
