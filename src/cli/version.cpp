/*
 * Registers a "version" subcommand on the CLI root. Its handler prints the product version plus
 * the toolchain, OS and architecture fixed at build time, then returns a success status.
 */
#include "cli/command.h"
#include "cli/output.h"

namespace mirelock::cli {
namespace {

// Set by the build (src/cli/CMakeLists.txt) from the toolchain and the target.
constexpr const char* kToolchain = MIRELOCK_CLI_TOOLCHAIN;
constexpr const char* kTargetOS = MIRELOCK_CLI_TARGET_OS;
constexpr const char* kTargetArch = MIRELOCK_CLI_TARGET_ARCH;

// Ignores its command and arguments and always succeeds.
core::Status runVersion(Command&, const Args&) {
  printText(fmt::format("Mirelock {}\n", Version));
  printText(fmt::format("  C++:     {}\n", kToolchain));
  printText(fmt::format("  OS/Arch: {}/{}\n", kTargetOS, kTargetArch));
  return {};
}

}  // namespace

void registerVersionCommands(Command& root) {
  root.AddCommand({
      .Use = "version",
      .short_ = "Show version information",
      .Run = runVersion,
  });
}

}  // namespace mirelock::cli
