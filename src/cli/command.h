// The command tree of the mirelock executable.
//
// Adding a command group (for example `ports`):
//   1. Write src/cli/ports.cpp (the folder's sources are globbed) defining
//        namespace mirelock::cli {
//        void registerPortsCommands(Command& root) {
//          Command& ports = root.AddCommand({.use = "ports", .short_ = "Manage honeypot ports"});
//          // Flag values of one run live in an options record owned by the command's run
//          // function, never in a file-scope variable.
//          auto opts = std::make_shared<AddOptions>();
//          Command& add = ports.AddCommand(
//              {.use = "add <port>",
//               .short_ = "Add a port to monitor",
//               .args = ExactArgs(1),
//               .run = [opts](Command&, const Args& a) { return runPortsAdd(*opts, a); }});
//          add.IntFlag(&opts->count, "count", 'c', "Help text");   // flags, if any
//        }
//        }  // namespace mirelock::cli
//   2. Add `X(Ports)` to MIRELOCK_CLI_GROUPS below. That is the only other line to touch,
//      apart from appending the component's library (mirelock_scanner, ...) to cli_deps in
//      src/cli/CMakeLists.txt when the group drives one that is not linked yet.
// Commands that change settings load them with loadConfigForUpdate() (cli/settings.h), which
// takes the configuration file's lock and refuses to replace a damaged file, and save with
// config::Save while still holding the lock.
// Help lists subcommands alphabetically whatever the registration order. A handler returns
// core::Status; its error reaches the user as the "Error: " line and exit status 1. Console
// output goes through the helpers of cli/output.h. A group (no `run`) run alone prints its help.
//
// Commands are built once per process on the main thread; nothing here is thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/error.h"

// Every command group, one X(Name) each: X(Name) calls registerNameCommands(root).
#define MIRELOCK_CLI_GROUPS(X) \
  X(Ai)                        \
  X(Attacks)                   \
  X(Bans)                      \
  X(Config)                    \
  X(Cve)                       \
  X(Fleet)                     \
  X(Init)                      \
  X(Logs)                      \
  X(Ports)                     \
  X(Service)                   \
  X(Start)                     \
  X(Threats)                   \
  X(Upgrade)                   \
  X(Verify)                    \
  X(Version)

namespace mirelock::cli {

class Command;

using Args = std::vector<std::string>;
// Runs a command with its positional arguments (flags already stored in their variables).
using RunFunc = std::function<core::Status(Command& cmd, const Args& args)>;
// Checks the positional arguments before the command runs.
using ArgRule = std::function<core::Status(Command& cmd, const Args& args)>;

// "accepts <n> arg(s), received <count>" unless exactly n arguments are given.
ArgRule ExactArgs(int n);
// "requires at least <n> arg(s), only received <count>" when fewer than n are given.
ArgRule MinimumArgs(int n);

struct CommandSpec {
  std::string Use = {};      // usage line, "set <key> <value>"; the first word is the name
  std::string short_ = {};   // one-line description shown in lists
  std::string long_ = {};    // help text; the short description when empty
  std::string Example = {};  // shown under "Examples:" as written
  ArgRule Args = {};         // none: surplus arguments are ignored
  RunFunc Run = {};          // none: a group, which prints its help when run alone
};

struct Flag {
  enum class Kind { kBool, kInt, kFloat, kString };
  Kind Kind;
  std::string Name;
  char Shorthand;  // '\0' for none
  std::string Usage;
  std::variant<bool*, int*, double*, std::string*> Target;  // matches kind
  std::string DefaultText;  // the target's value when the flag was declared
  bool Persistent;          // inherited by every command below its owner
  bool Hidden = false;      // accepted, but left out of help
};

class Command {
 public:
  explicit Command(CommandSpec spec, Command* parent = nullptr);
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // Adds a subcommand and returns it; it lives as long as this command.
  Command& AddCommand(CommandSpec spec);

  // Flags store their value in *target; its value now is the default shown in help.
  void BoolFlag(bool* target, std::string name, char shorthand, std::string usage);
  void IntFlag(int* target, std::string name, char shorthand, std::string usage);
  void FloatFlag(double* target, std::string name, char shorthand, std::string usage);
  void StringFlag(std::string* target, std::string name, char shorthand, std::string usage);
  // Leaves the named flag of this command out of help; it is still accepted.
  void HideFlag(const std::string& name);
  // A bool flag accepted by this command and every command below it.
  void PersistentBoolFlag(bool* target, std::string name, char shorthand, std::string usage);

  const std::string& Name() const { return name_; }
  const CommandSpec& Spec() const { return spec_; }
  Command* Parent() const { return parent_; }
  bool Runnable() const { return static_cast<bool>(spec_.Run); }
  // True once --help/-h was given to this command.
  bool HelpRequested() const { return help_; }
  // The names from the root down to this command: "mirelock config set".
  std::string CommandPath() const;
  // Subcommands in alphabetical order.
  std::vector<Command*> Commands() const;
  // The subcommand with this name, or nullptr.
  Command* Find(const std::string& name) const;
  // Flags declared on this command, and those inherited from its ancestors.
  const std::vector<Flag>& LocalFlags() const { return flags_; }
  std::vector<const Flag*> InheritedFlags() const;

  // The help text: description, usage, examples, subcommands and flags.
  std::string HelpText() const;
  // Writes HelpText() to standard output.
  void PrintHelp() const;

 private:
  void addFlag(Flag flag);

  CommandSpec spec_;
  std::string name_;
  Command* parent_;
  std::vector<std::unique_ptr<Command>> children_;
  std::vector<Flag> flags_;
  bool help_ = false;  // value of this command's --help
  friend class Parser;
};

// Selects the command named by `argv` (program name excluded) below `root`, stores its flags,
// checks its argument rule and runs it. A group run alone, and any command given --help/-h,
// prints its help instead. Errors of parsing and of the command are returned, not printed.
core::Status Dispatch(Command& root, const std::vector<std::string>& argv);

// Walks `words` from `root` down the tree, skipping flags, as far as names match subcommands.
// Returns the command reached; *rest (when given) receives the words not used as names.
Command& Resolve(Command& root, const Args& words, Args* rest = nullptr);

#define MIRELOCK_CLI_DECLARE_GROUP(Name) void register##Name##Commands(Command& root);
MIRELOCK_CLI_GROUPS(MIRELOCK_CLI_DECLARE_GROUP)
#undef MIRELOCK_CLI_DECLARE_GROUP

// The parser's own commands, registered after the groups.
void registerHelpCommand(Command& root);
void registerCompletionCommands(Command& root);

}  // namespace mirelock::cli
