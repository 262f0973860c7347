#include "config/config.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string>

#include "cli/command.h"
#include "cli/output.h"
#include "cli/settings.h"
#include "core/duration.h"

namespace mirelock::cli {

core::Result<config::Config> loadConfigForUpdate() {
  auto cfg = config::LoadForUpdate();
  if (!cfg) {
    return core::Fail(core::Wrapf(cfg.error(),
                                  "refusing to overwrite {} (fix the file or run 'mirelock "
                                  "config reset')",
                                  config::ConfigPath().string()));
  }
  return cfg;
}

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Reads an int the way C's "%d" does: leading white space, an optional sign, at least one
// decimal digit; whatever follows the digits is ignored. Values outside int fail too, rather
// than wrapping around.
core::Result<int> scanInt(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  size_t start = i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  size_t digits = i;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
  if (i == digits) return core::Fail(core::Errorf("invalid number: {}", text));
  long long value = 0;
  const char* first = text.data() + (text[start] == '+' ? digits : start);
  auto [ptr, ec] = std::from_chars(first, text.data() + i, value);
  if (ec != std::errc() || value < std::numeric_limits<int>::min() ||
      value > std::numeric_limits<int>::max()) {
    return core::Fail(core::Errorf("invalid number: {}", text));
  }
  return static_cast<int>(value);
}

core::Result<core::Duration> parseDurationValue(const std::string& value) {
  auto d = core::ParseDuration(value);
  if (!d) return core::Fail(core::Errorf("invalid duration: {}", value));
  return *d;
}

// Stores value under key in cfg, or fails with the key's message without changing cfg.
core::Status setValue(config::Config& cfg, const std::string& key, const std::string& value) {
  const std::string k = lower(key);
  if (k == "tarpit.enabled") {
    if (value != "true" && value != "false") {
      return core::Fail(
          core::Errorf("invalid value for tarpit.enabled: {} (use true/false)", value));
    }
    cfg.Tarpit.Enabled = value == "true";
  } else if (k == "tarpit.delay") {
    auto d = parseDurationValue(value);
    if (!d) return core::Fail(d.error());
    cfg.Tarpit.Delay = *d;
  } else if (k == "tarpit.max_response_bytes") {
    auto n = scanInt(value);
    if (!n) return core::Fail(n.error());
    cfg.Tarpit.MaxResponseBytes = *n;
  } else if (k == "ban.duration") {
    auto d = parseDurationValue(value);
    if (!d) return core::Fail(d.error());
    cfg.Ban.Duration = *d;
  } else if (k == "logging.level") {
    const std::string level = lower(value);
    if (level != "debug" && level != "info" && level != "warn" && level != "error") {
      return core::Fail(core::Errorf("invalid log level: {} (use debug/info/warn/error)", value));
    }
    cfg.Logging.Level = level;
  } else if (k == "logging.file") {
    cfg.Logging.File = value;
  } else {
    return core::Fail(core::Errorf("unknown config key: {}", key));
  }
  return {};
}

core::Status runConfigShow(Command&, const Args&) {
  auto text = config::Marshal(config::LoadOrDefault());
  if (!text) return core::Fail(core::Error::Wrap("failed to marshal config", text.error()));
  printText(bold("Current configuration:") + "\n\n" + *text);
  return {};
}

core::Status runConfigSet(Command&, const Args& args) {
  const std::string& key = args[0];
  const std::string& value = args[1];
  auto cfg = loadConfigForUpdate();
  if (!cfg) return core::Fail(cfg.error());
  if (auto st = setValue(*cfg, key, value); !st) return st;
  if (auto st = config::Save(*cfg); !st) {
    return core::Fail(core::Error::Wrap("failed to save config", st.error()));
  }
  printText(fmt::format("Set {} = {}\n", key, value));
  return {};
}

core::Status runConfigReset(Command&, const Args&) {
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

core::Status configSetArgs(Command& cmd, const Args& args) {
  if (args.size() < 2) {
    cmd.PrintHelp();
    return core::Fail("requires <key> and <value> arguments");
  }
  return {};
}

}  // namespace

void registerConfigCommands(Command& root) {
  Command& group = root.AddCommand({.use = "config", .short_ = "Manage configuration"});
  group.AddCommand({
      .use = "show",
      .short_ = "Show current configuration",
      .run = runConfigShow,
  });
  group.AddCommand({
      .use = "set <key> <value>",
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
      .example = "  mirelock config set tarpit.delay 5s\n"
                 "  mirelock config set ban.duration 48h\n"
                 "  mirelock config set logging.level debug",
      .args = configSetArgs,
      .run = runConfigSet,
  });
  group.AddCommand({
      .use = "reset",
      .short_ = "Reset configuration to defaults",
      .run = runConfigReset,
  });
  group.AddCommand({
      .use = "path",
      .short_ = "Show configuration file path",
      .run = runConfigPath,
  });
}

}  // namespace mirelock::cli
