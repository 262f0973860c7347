// The `ports` group: list the resolved ports with their origin, add and remove single ports,
// switch the profile, and scan a profile for ports that are free on this host.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "attack/service.h"
#include "cli/command.h"
#include "cli/output.h"
#include "cli/settings.h"
#include "config/config.h"
#include "scanner/scanner.h"

namespace mirelock::cli {

namespace {

// Flag values of one `ports scan` run.
struct ScanOptions {
  // runPortsScan falls back to cfg.Ports.Profile when this is empty.
  std::string Profile;  // --profile; empty means the configured profile
};

// Works on any range of ints, whether the config's vectors or the profile port lists.
template <typename List>
bool contains(const List& list, int value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// A new list without any occurrence of value.
std::vector<int> removeInt(const std::vector<int>& list, int value) {
  std::vector<int> out;
  for (int v : list) {
    if (v != value) out.push_back(v);
  }
  return out;
}

std::string getServiceName(int port) {
  // The name is shown in upper case whatever case GetServiceName returns.
  std::string name = attack::GetServiceName(port);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return name;
}

std::string getPortSource(int port, const std::vector<int>& customPorts) {
  // Order matters: a custom port always reports "custom", and otherwise the first list that holds
  // the port wins. A port in both minimal and standard reports "minimal", and a port in no list
  // also reports "custom".
  if (contains(customPorts, port)) return "custom";
  if (contains(config::MinimalPorts, port)) return "minimal";
  if (contains(config::StandardPorts, port)) return "standard";
  if (contains(config::FullPorts, port)) return "full";
  return "custom";
}

// "[8080 9999]"
std::string listText(const std::vector<int>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ' ';
    out += std::to_string(list[i]);
  }
  return out + "]";
}

// A decimal port number in 1..65535, optionally signed as in "+22".
core::Result<int> parsePort(const std::string& arg) {
  // The message quotes the argument exactly as it was given.
  auto invalid = [&] { return core::Fail(core::Errorf("invalid port number: {}", arg)); };
  std::string_view digits = arg;
  bool negative = false;
  // A sign is removed first so the digit check can run. "+22" parses as 22, while any '-' is
  // rejected further down.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // This rejects "", "+", "22a" and " 22" before from_chars sees them.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(),
                                     [](unsigned char c) { return std::isdigit(c) != 0; })) {
    return invalid();
  }
  long long value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // A digit string too long for long long sets ec to result_out_of_range and is invalid. "0" and
  // "0022"-style values outside 1..65535 fail the range check; "0022" itself gives 22.
  if (ec != std::errc() || negative || value < 1 || value > 65535) return invalid();
  return static_cast<int>(value);
}

// "custom" is not accepted here, although runPortsList handles a configured profile named
// "custom".
bool validProfile(const std::string& p) { return p == "minimal" || p == "standard" || p == "full"; }

core::Error invalidProfile(const std::string& p) {
  return core::Errorf("invalid profile: {} (must be minimal, standard, or full)", p);
}

core::Status save(const config::Config& cfg) {
  if (auto st = config::Save(cfg); !st) {
    return core::Fail(core::Error::Wrap("failed to save config", st.error()));
  }
  return {};
}

core::Status runPortsList(Command&, const Args&) {
  const config::Config cfg = config::LoadOrDefault();
  const auto& ports = cfg.Ports;
  std::string out = fmt::format("Port profile: {}\n\n", ports.Profile);

  // The set removes duplicates and sorts the list. For the custom profile only Custom counts and
  // Exclude is ignored. Otherwise the result is profile ∪ Custom minus Exclude, so an exclusion
  // overrides even a custom port.
  std::set<int> active;
  if (ports.Profile == "custom") {
    active.insert(ports.Custom.begin(), ports.Custom.end());
  } else {
    for (int p : config::GetPortsForProfile(ports.Profile)) active.insert(p);
    active.insert(ports.Custom.begin(), ports.Custom.end());
    for (int p : ports.Exclude) active.erase(p);
  }
  out += fmt::format("Active ports ({}):\n", active.size());
  for (int p : active) {
    out +=
        fmt::format("  {:5d}  {:<20}  {}\n", p, getServiceName(p), getPortSource(p, ports.Custom));
  }
  if (!ports.Custom.empty()) out += "\nCustom ports: " + listText(ports.Custom) + "\n";
  if (!ports.Exclude.empty()) out += "\nExcluded ports: " + listText(ports.Exclude) + "\n";
  printText(out);
  return {};
}

core::Status runPortsAdd(Command&, const Args& args) {
  // The port is parsed before the configuration is loaded for update, so a bad argument fails
  // without touching the configuration.
  auto port = parsePort(args[0]);
  if (!port) return core::Fail(port.error());
  auto locked = loadConfigForUpdate();
  if (!locked) return core::Fail(locked.error());
  config::Config* cfg = &locked->Value;
  // A port that is already custom returns success without saving, and Exclude is left unchanged.
  if (contains(cfg->Ports.Custom, *port)) {
    printText(fmt::format("Port {} is already added\n", *port));
    return {};
  }
  // runPortsList subtracts Exclude after adding Custom, so an excluded port would stay inactive if
  // it were only pushed.
  cfg->Ports.Exclude = removeInt(cfg->Ports.Exclude, *port);
  cfg->Ports.Custom.push_back(*port);
  if (auto st = save(*cfg); !st) return st;
  printText(fmt::format("Added port {} ({})\n", *port, getServiceName(*port)));
  return {};
}

core::Status runPortsRemove(Command&, const Args& args) {
  auto port = parsePort(args[0]);
  if (!port) return core::Fail(port.error());
  auto locked = loadConfigForUpdate();
  if (!locked) return core::Fail(locked.error());
  config::Config* cfg = &locked->Value;
  // Every occurrence is removed from Custom. Removing a port that is in no list still saves and
  // prints "Removed".
  cfg->Ports.Custom = removeInt(cfg->Ports.Custom, *port);
  // A port that the profile itself supplies would reappear in the list, so it is also excluded, at
  // most once.
  if (contains(config::GetPortsForProfile(cfg->Ports.Profile), *port) &&
      !contains(cfg->Ports.Exclude, *port)) {
    cfg->Ports.Exclude.push_back(*port);
  }
  if (auto st = save(*cfg); !st) return st;
  printText(fmt::format("Removed port {}\n", *port));
  return {};
}

core::Status runPortsProfile(Command&, const Args& args) {
  const std::string& name = args[0];
  if (!validProfile(name)) return core::Fail(invalidProfile(name));
  auto locked = loadConfigForUpdate();
  if (!locked) return core::Fail(locked.error());
  config::Config* cfg = &locked->Value;
  const std::string old = cfg->Ports.Profile;
  cfg->Ports.Profile = name;
  // Exclusions were made against the old profile and do not carry over; Custom is kept.
  cfg->Ports.Exclude.clear();
  if (auto st = save(*cfg); !st) return st;
  printText(fmt::format("Changed profile from {} ({} ports) to {} ({} ports)\n", old,
                        config::GetProfilePortCount(old), name, config::GetProfilePortCount(name)));
  return {};
}

core::Status runPortsScan(const ScanOptions& opts) {
  const config::Config cfg = config::LoadOrDefault();
  // A --profile value overrides the configured profile, and both are checked against the three
  // known names.
  const std::string profile = opts.Profile.empty() ? cfg.Ports.Profile : opts.Profile;
  if (!validProfile(profile)) return core::Fail(invalidProfile(profile));

  printText(fmt::format("Scanning {} profile ports for availability...\n\n", profile));
  auto result = scanner::NewScanner().ScanProfile(profile);
  if (!result) return core::Fail(core::Error::Wrap("scan failed", result.error()));
  result->PrintResult();
  // For example, "Summary: 12 of 15 ports available", with the counts taken from the scanner's
  // result.
  printText(fmt::format("\nSummary: {} of {} ports available for honeypot use\n",
                        result->AvailablePorts.size(), result->TotalScanned));
  if (!result->InUsePorts.empty()) {
    printText(
        "\nNote: In-use ports are occupied by other services on this system.\n"
        "The honeypot will only listen on available ports.\n");
  }
  return {};
}

}  // namespace

void registerPortsCommands(Command& root) {
  Command& ports = root.AddCommand({.Use = "ports", .short_ = "Manage honeypot ports"});
  ports.AddCommand({.Use = "list", .short_ = "List configured ports", .Run = runPortsList});
  ports.AddCommand({.Use = "add <port>",
                    .short_ = "Add a port to monitor",
                    .Args = ExactArgs(1),
                    .Run = runPortsAdd});
  ports.AddCommand({.Use = "remove <port>",
                    .short_ = "Remove a port from monitoring",
                    .Args = ExactArgs(1),
                    .Run = runPortsRemove});
  ports.AddCommand({.Use = "profile <minimal|standard|full>",
                    .short_ = "Set the port profile",
                    .Args = ExactArgs(1),
                    .Run = runPortsProfile});
  // The options live as long as the command tree that fills them.
  auto scanOpts = std::make_shared<ScanOptions>();
  // The lambda holds its own shared_ptr, so the flag target stays alive as long as the command
  // does.
  Command& scan = ports.AddCommand(
      {.Use = "scan",
       .short_ = "Scan which ports are available for the honeypot",
       .Run = [scanOpts](Command&, const Args&) { return runPortsScan(*scanOpts); }});
  // Flag parsing writes into scanOpts->Profile before Run reads it, so each run sees this
  // invocation's value.
  scan.StringFlag(&scanOpts->Profile, "profile", 'p',
                  "Profile to scan (minimal, standard, full). Defaults to current profile.");
}

}  // namespace mirelock::cli
