// `upgrade` (install the release service's latest version once its signature verifies). It does
// not talk to a running agent.
#include "upgrade/upgrade.h"

#include <fmt/format.h>

#include <cstdio>
#include <memory>
#include <string>

#include "cli/command.h"
#include "cli/output.h"
#include "net/http.h"

namespace mirelock::cli {
namespace {

struct UpgradeOptions {
  bool Force = false;
  bool Check = false;
};

core::Status runUpgrade(const UpgradeOptions& opts) {
  printText("Checking for updates...\n");
  const auto transport = net::NewCurlTransport();
  const core::Context ctx = core::Context::Background();
  auto latest = upgrade::GetLatestVersion(ctx, transport);
  if (!latest) return core::Fail(core::Error::Wrap("failed to check for updates", latest.error()));
  // The platform's text reaches the terminal only escaped, on every line that shows it.
  const std::string shown = escapeControls(*latest);
  printText(fmt::format("  Current version: {}\n  Latest version:  {}\n\n", Version, shown));
  if (!opts.Force && upgrade::IsUpToDate(Version, *latest)) {
    printSuccess("You are running the latest version!");
    return {};
  }
  if (opts.Check) {
    printWarning("Update available: {} -> {}", Version, shown);
    printText("Run 'mirelock upgrade' to install the update.\n");
    return {};
  }
  // PerformUpgrade writes its progress lines itself; what was printed so far goes first. The
  // version it is given is only shown, so it gets the escaped text.
  std::fflush(stdout);
  if (auto st = upgrade::PerformUpgrade(ctx, transport, shown); !st) return st;
  printSuccess("Upgraded to version {}", shown);
  printText("\nRestart the service to use the new version:\n");
  return {};
}

}  // namespace

void registerUpgradeCommands(Command& root) {
  auto opts = std::make_shared<UpgradeOptions>();
  Command& cmd = root.AddCommand({
      .Use = "upgrade",
      .short_ = "Upgrade to the latest version",
      .long_ = "Check for and install the latest version of Mirelock.\n\n"
               "Examples:\n"
               "  mirelock upgrade          # Upgrade to latest version\n"
               "  mirelock upgrade --check  # Check for updates without installing\n"
               "  mirelock upgrade --force  # Force reinstall even if already latest",
      .Run = [opts](Command&, const Args&) { return runUpgrade(*opts); },
  });
  cmd.BoolFlag(&opts->Force, "force", 'f', "Force reinstall even if already latest");
  cmd.BoolFlag(&opts->Check, "check", 'c', "Check for updates without installing");
}

}  // namespace mirelock::cli
