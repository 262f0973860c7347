/*
 * Registers the `config` command group and its four subcommands: show, set, reset and path. `show`
 * prints the marshalled configuration from LoadOrDefault. `set` gets the configuration through
 * LockForUpdate, changes one key with SetValue and saves it. `reset` creates the directory, takes
 * the config lock file itself and saves the defaults. `path` prints the file's location.
 * configSetArgs checks the argument count of `set` before its run function indexes the arguments.
 */
#include "config/config.h"

#include <string>

#include "cli/command.h"
#include "cli/output.h"
#include "cli/settings.h"

namespace mirelock::cli {

// This function sits outside the anonymous namespace, so code in other files can call it too.
core::Result<config::LockedConfig> loadConfigForUpdate() {
  // A command runs to its end or is killed; nothing cancels it from inside.
  return config::LockForUpdate(core::Context::Background());
}

namespace {

core::Status runConfigShow(Command&, const Args&) {
  auto text = config::Marshal(config::LoadOrDefault());
  if (!text) return core::Fail(core::Error::Wrap("failed to marshal config", text.error()));
  printText(bold("Current configuration:") + "\n\n" + *text);
  return {};
}

// Indexes args[0] and args[1] without checking them. configSetArgs, attached as this command's
// Args check, is what rejects fewer than two arguments.
core::Status runConfigSet(Command&, const Args& args) {
  const std::string& key = args[0];
  const std::string& value = args[1];
  auto cfg = loadConfigForUpdate();
  if (!cfg) return core::Fail(cfg.error());
  // A SetValue failure is returned unwrapped, so its own message reaches the user, and nothing is
  // saved.
  if (auto st = config::SetValue(cfg->Value, key, value); !st) return st;
  if (auto st = config::Save(cfg->Value); !st) {
    return core::Fail(core::Error::Wrap("failed to save config", st.error()));
  }
  printText(fmt::format("Set {} = {}\n", key, value));
  return {};
}

core::Status runConfigReset(Command&, const Args&) {
  // Replaces whatever is there, but never in the middle of another process's change.
  if (auto st = config::EnsureConfigDir(); !st) {
    return core::Fail(
        core::Error::Wrap("failed to save config",
                          core::Error::Wrap("failed to create config directory", st.error())));
  }
  // The directory is created before the lock is taken. `lock` lives until the function returns, so
  // the Save below happens while it is held.
  auto lock = platform::LockFile(core::Context::Background(), config::ConfigLockPath());
  if (!lock) return core::Fail(core::Error::Wrap("failed to lock config", lock.error()));
  // Writes Default() without loading the current file first, so an unreadable configuration is
  // replaced as well.
  if (auto st = config::Save(config::Default()); !st) {
    return core::Fail(core::Error::Wrap("failed to save config", st.error()));
  }
  printText("Configuration reset to defaults\n");
  return {};
}

core::Status runConfigPath(Command&, const Args&) {
  printText(config::ConfigPath().string() + "\n");
  return {};
}

// With zero or one argument it prints help and fails. Arguments beyond the second are accepted and
// never read.
core::Status configSetArgs(Command& cmd, const Args& args) {
  if (args.size() < 2) {
    cmd.PrintHelp();
    return core::Fail("requires <key> and <value> arguments");
  }
  return {};
}

}  // namespace

void registerConfigCommands(Command& root) {
  Command& group = root.AddCommand({.Use = "config", .short_ = "Manage configuration"});
  group.AddCommand({
      .Use = "show",
      .short_ = "Show current configuration",
      .Run = runConfigShow,
  });
  group.AddCommand({
      .Use = "set <key> <value>",
      .short_ = "Set a configuration value",
      .long_ = "Set a configuration value.\n"
               "\n"
               "Available keys:\n"
               "  tarpit.enabled           true/false - Enable/disable tarpit behavior\n"
               "  tarpit.delay             duration (e.g., 3s, 5s, 10s) - Response delay\n"
               "  tarpit.max_response_bytes int - Max bytes to send\n"
               "  ban.duration             duration (e.g., 24h, 48h, 7d) - Ban duration\n"
               "  logging.level            debug/info/warn/error\n"
               "  logging.file             path to log file",
      .Example = "  mirelock config set tarpit.delay 5s\n"
                 "  mirelock config set ban.duration 48h\n"
                 "  mirelock config set logging.level debug",
      .Args = configSetArgs,
      .Run = runConfigSet,
  });
  group.AddCommand({
      .Use = "reset",
      .short_ = "Reset configuration to defaults",
      .Run = runConfigReset,
  });
  group.AddCommand({
      .Use = "path",
      .short_ = "Show configuration file path",
      .Run = runConfigPath,
  });
}

}  // namespace mirelock::cli
