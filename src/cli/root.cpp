/*
 * Builds the command tree, runs the command named on the command line and turns its status into
 * the process exit code. Colours are decided first. The root command then gets its persistent
 * --verbose flag, every group listed in MIRELOCK_CLI_GROUPS, help and completion, and Dispatch
 * runs the matched command. A failed flush of standard output overrides a successful command, and
 * any failure or exception ends in one "Error:" line on standard error with exit code 1.
 */
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/command.h"
#include "cli/output.h"
#include "platform/terminal.h"

namespace mirelock::cli {
namespace {

std::string rootDescription() {
  return "Mirelock - Idle ports that trap, slow down and ban attackers";
}

core::Status runHelp(Command& cmd, const Args& args) {
  // help is registered directly under the root, so its parent is the tree to search.
  Command& root = *cmd.Parent();
  Args rest;
  Command& target = Resolve(root, args, &rest);
  // Words that are left after the deepest matched command and are not flags are an error only when
  // that command is not runnable. "help ports bogus" fails as unknown help topic "ports bogus",
  // while extra words after a runnable command are ignored.
  for (const std::string& w : rest) {
    if (w.starts_with("-")) continue;
    if (!target.Runnable()) {
      std::string topic;
      for (const std::string& a : args) topic += (topic.empty() ? "" : " ") + a;
      return core::Fail(core::Errorf("unknown help topic \"{}\"", topic));
    }
  }
  target.PrintHelp();
  return {};
}

}  // namespace

void registerHelpCommand(Command& root) {
  root.AddCommand({
      .Use = "help [command]",
      .short_ = "Help about any command",
      .long_ = "Help provides help for any command in the application.\n"
               "Simply type " +
               root.Name() + " help [path to command] for full details.",
      .Run = runHelp,
  });
}

int Execute(int argc, char** argv) {
  // This happens before any command is built or run, so every output call sees the final setting.
  setColorsEnabled(platform::ColorsEnabled());
  try {
    Command root({
        .Use = "mirelock",
        .short_ = rootDescription(),
        .long_ = rootDescription() +
                 "\n\nMirelock listens on TCP ports that no real service of this host uses, "
                 "answers\nwith fake service banners, reads what the peer sends slowly, "
                 "records every\nconnection as an attack, bans its source in the host firewall "
                 "and reports to\nthe management platform.",
    });
    // Flag values of this run. --verbose is accepted everywhere; no command reads it yet.
    struct RootOptions {
      bool Verbose = false;
    } opts;
    root.PersistentBoolFlag(&opts.Verbose, "verbose", 'v', "Enable verbose output");
#define MIRELOCK_CLI_REGISTER_GROUP(Name) register##Name##Commands(root);
    MIRELOCK_CLI_GROUPS(MIRELOCK_CLI_REGISTER_GROUP)
#undef MIRELOCK_CLI_REGISTER_GROUP
    registerHelpCommand(root);
    registerCompletionCommands(root);

    // The program name is skipped; with argc 0 the list is empty and the root command handles it.
    std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
    core::Status st = Dispatch(root, words);
    // Output that never arrived is a failed command, even when the command itself went well.
    if (auto out = stdoutStatus(); !out && st) st = out;
    if (!st) {
      // Errors go to standard error, while all normal output, printError included, goes to
      // standard output.
      std::fprintf(stderr, "Error: %s\n", st.error().what());
      return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    // Nothing below should throw; a library that does still ends in the one error line.
    std::fflush(stdout);
    // Standard output is flushed first, so whatever a command already printed appears before the
    // error line.
    std::fprintf(stderr, "Error: %s\n", e.what());
    return 1;
  }
}

}  // namespace mirelock::cli
