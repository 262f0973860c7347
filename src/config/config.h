// The agent's configuration: the Config record, its YAML file config.yaml, the fixed locations
// of everything the program keeps on disk (configuration directory, secret, PID file, data
// directory), the owner-only file helpers for the secret, and the port profile lists.
//
// Every function is a free function, safe to call from any thread; none keeps state. Paths are
// computed from the environment on every call, never cached. Every file is replaced as a whole
// (platform::WriteFileAtomic). A change of the configuration file made from what it held
// (read, change, save) runs under the file's advisory lock (LockForUpdate), so that two
// processes changing it at once never lose each other's change. A Config value itself is a
// plain record; callers that share one across threads guard it themselves.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "attack/service.h"
#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"
#include "platform/paths.h"

namespace mirelock::config {

struct PortsConfig {
  // "minimal", "standard", "full" or "custom"; any other text acts as "standard".
  std::string Profile;
  // Extra ports added to the profile; with profile "custom" the whole port list.
  std::vector<int> Custom;
  // Ports removed from the profile's list.
  std::vector<int> Exclude;

  bool operator==(const PortsConfig&) const = default;
};

struct TarpitConfig {
  bool Enabled = false;
  // Wait before each byte read when the tarpit is on.
  core::Duration Delay{0};
  // Carried to the engine; limits nothing.
  int MaxResponseBytes = 0;

  bool operator==(const TarpitConfig&) const = default;
};

struct BanConfig {
  // How long an attacker stays banned.
  core::Duration Duration{0};
  // Ban backend name; "" is the platform default.
  std::string Backend;

  bool operator==(const BanConfig&) const = default;
};

struct LoggingConfig {
  // "debug", "info", "warn" or "error" when set through `config set`; stored and shown only.
  std::string Level;
  // Log file path; empty means standard error only.
  std::string File;

  bool operator==(const LoggingConfig&) const = default;
};

struct CloudConfig {
  // Base URL of the platform's REST interface.
  std::string APIURL;
  // Primary receiver given at enrolment; may be empty (then left out of the file).
  std::string ReceiverURL;

  bool operator==(const CloudConfig&) const = default;
};

// The YAML configuration. A default-constructed Config holds the zero value of every field
// (what Load gives for keys absent from the file); Default() holds the defaults.
struct Config {
  // Host name reported at registration; empty means the system's host name.
  std::string Hostname;
  PortsConfig Ports;
  TarpitConfig Tarpit;
  BanConfig Ban;
  LoggingConfig Logging;
  CloudConfig Cloud;

  bool operator==(const Config&) const = default;
};

// ---- Locations ---------------------------------------------------------------------------

// The configuration directory, root of every file below (platform rule: on POSIX
// $XDG_CONFIG_HOME/mirelock, else $HOME/.config/mirelock, else the relative "mirelock"; on
// Windows %APPDATA%\mirelock, else the relative "mirelock"), unless UseConfigDir chose one.
std::filesystem::path ConfigDir();
// Makes dir the configuration directory of this process, for a run whose environment does not
// lead to it (the service account's has an APPDATA of its own). Call before anything reads a
// location, from the main thread.
void UseConfigDir(std::filesystem::path dir);
// ConfigDir()/config.yaml
std::filesystem::path ConfigPath();
// ConfigPath() + ".lock": the advisory lock of the configuration file (empty; its lock is what
// counts).
std::filesystem::path ConfigLockPath();
// ConfigDir()/secret
std::filesystem::path SecretPath();
// ConfigDir()/mirelock.pid
std::filesystem::path PidPath();
// ConfigDir()/data: the agent's stores (ban cache, protected addresses, attack database).
std::filesystem::path DataDir();
// DataDir()/agent.lock: held by the running agent from before its registration to its exit,
// so that one configuration has one agent (empty; its lock is what counts). The PID file names
// the holder.
std::filesystem::path AgentLockPath();
// ConfigDir()/cve_signatures.json
std::filesystem::path CVESignaturesPath();
// ConfigDir()/threat_feed_status.json
std::filesystem::path ThreatFeedStatusPath();

// Creates the configuration directory and any missing parents, owner-only (0700). No error
// when it exists.
core::Status EnsureConfigDir();

// ---- The configuration file --------------------------------------------------------------

// A new record holding the defaults: profile "standard", empty port lists, tarpit on with a 3s
// delay and 1024 response bytes, bans of 24h, logging level "info", cloud.api_url the built-in
// platform API base (config/endpoints.h), every other field empty.
Config Default();

// Reads and parses the configuration file strictly. Keys absent from the file keep their zero
// value (no defaults are filled in); unknown keys are ignored. Fails with
//   "config file not found: <path>"   when the file does not exist,
//   "failed to read config: <cause>"  for any other read error, and for a file larger than
//                                     kMaxConfigFileBytes ("... larger than N bytes"),
//   "failed to parse config: <cause>" for malformed YAML (a file cut short included: a line
//                                     without ':' in a block mapping, an open quote at the
//                                     end; flow entries and "? key" need none), a
//                                     value of the wrong type, or a duration not in duration
//                                     notation (a bare number such as 5 or 0 included).
core::Result<Config> Load();

// Load, or Default() when Load fails for any reason. Nothing is written, nothing is logged.
// For read-only commands.
Config LoadOrDefault();

// For commands that change settings and then Save (config set, ports add/remove/profile):
// Default() when the file does not exist, the file's content when it parses, and Load's error
// ("failed to parse config: ..." / "failed to read config: ...") when it exists but cannot be
// used, so that a damaged file is never replaced by defaults plus one change (which would lose
// the operator's platform addresses). The file is never touched here.
core::Result<Config> LoadForUpdate();

// Larger configuration files are refused rather than read whole.
inline constexpr std::size_t kMaxConfigFileBytes = 4 << 20;

// A change of the configuration file in progress: the lock, held until the object is
// destroyed, and the content to change and Save.
struct LockedConfig {
  platform::FileLock Lock;
  Config Value;
};

// Takes the configuration file's lock (EnsureConfigDir first; waits for another holder until
// ctx is done), then LoadForUpdate. Fails with "failed to create config directory: <cause>",
// "failed to lock config: <cause>", or "refusing to overwrite <path> (fix the file or run
// 'mirelock config reset'): <LoadForUpdate's error>". Hold the result until Save has
// returned. Never take it twice on one thread: the second wait would not end.
core::Result<LockedConfig> LockForUpdate(const core::Context& ctx);

// Stores the text `value` under `key` (case-insensitive) in cfg, as `config set` does, or fails
// without changing cfg:
//   tarpit.enabled             "true" or "false"
//       else "invalid value for tarpit.enabled: <value> (use true/false)"
//   tarpit.delay, ban.duration duration notation        else "invalid duration: <value>"
//   tarpit.max_response_bytes  an int as scanf reads it else "invalid number: <value>"
//   logging.level              debug/info/warn/error in any case, stored in lower case
//       else "invalid log level: <value> (use debug/info/warn/error)"
//   logging.file               any text
//   any other key              "unknown config key: <key>"
core::Status SetValue(Config& cfg, std::string_view key, std::string_view value);

// Writes the whole record to the configuration file, owner-only (0600), replacing it as a
// whole (through a symbolic link to its target, keeping the file's owner where it can). A
// caller that read the file first holds LockForUpdate's lock. Fails with "failed to create config
// directory: <cause>", "failed to marshal config: <cause>" or "failed to write config: <cause>".
core::Status Save(const Config& cfg);

// The file's text for cfg, exactly as Save writes it: keys in fixed order, nested mappings
// indented by four spaces, block lists ("[]" when empty), "" for empty text, durations in
// duration notation, cloud.receiver_url left out when empty.
core::Result<std::string> Marshal(const Config& cfg);

// Parses a file's text as Load does (without the "failed to parse config: " prefix).
core::Result<Config> Parse(std::string_view yaml);

// ---- The secret file and the owner-only file helpers ------------------------------------

// The exact message of a missing secret file.
inline constexpr std::string_view kNotInitializedMessage =
    "not initialized: run 'mirelock init --token <TOKEN>'";

// EnsureConfigDir, then writes data to path owner-only (0600) with platform::WriteFileAtomic. Fails
// with "failed to create config directory: <cause>" or "failed to write <path>: <cause>".
core::Status saveSecureFile(const std::filesystem::path& path, std::string_view data);

// Reads the whole file (at most 1 MiB) and returns it unchanged (no trimming). A missing file fails
// with an error whose text is missingMessage exactly; any other read error with "failed to read
// <path>: <cause>".
core::Result<std::string> loadSecureFile(const std::filesystem::path& path,
                                         std::string_view missingMessage);

// saveSecureFile(SecretPath(), secret).
core::Status SaveSecret(std::string_view secret);

// loadSecureFile(SecretPath(), kNotInitializedMessage): the whole secret, trailing line end
// included when the file has one.
core::Result<std::string> LoadSecret();

// True when LoadSecret succeeds (the agent has been enrolled).
bool IsInitialized();

// ---- Port profiles -----------------------------------------------------------------------

inline constexpr std::array<int, 10> MinimalPorts = {22,   23,   80,   443,  3306,
                                                     3389, 5432, 6379, 8080, 27017};

inline constexpr std::array<int, 30> StandardPorts = {
    21,   22,   23,   25,   80,   110,  143,  443,  445,  465,  587,   993,   995,   1433,  1521,
    2222, 3306, 3389, 5432, 5900, 6379, 8080, 8443, 9200, 9300, 11211, 27017, 27018, 50000, 50070};

// Every port of the service-name table, ascending.
inline constexpr std::array<int, 91> FullPorts = attack::kServicePorts;

// "full" → FullPorts, "minimal" → MinimalPorts, any other text (including "standard", "custom"
// and "") → StandardPorts. Exact, case-sensitive comparison.
std::vector<int> GetPortsForProfile(std::string_view profile);

// The length of GetPortsForProfile(profile): 91, 10 or 30.
int GetProfilePortCount(std::string_view profile);

// Removes every port that is in exclude, keeping the order of the rest (repeats stay).
std::vector<int> filterPorts(const std::vector<int>& ports, const std::vector<int>& exclude);

// The ports to open: with profile "custom" the custom list as stored (no exclusions, repeats
// kept); otherwise the profile's list followed by the custom list, minus excluded ports.
std::vector<int> ResolvePorts(const PortsConfig& ports);

}  // namespace mirelock::config
