/*
 * Builds and runs the command tree: each Command owns its subcommands and flag declarations, and
 * Dispatch drives one run in three steps. Resolve walks the words down to the deepest named
 * subcommand. Parser::Parse hands the remaining words, with that command's own and inherited
 * flags, to CLI11, converts and stores the values into their targets, and returns the positional
 * arguments. Dispatch then prints help, checks the argument rule or calls the run function. Help
 * text is built from the same Flag records the parser uses, so what is accepted and what help
 * lists come from one declaration.
 */
#include "cli/command.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <deque>

#include "cli/output.h"

namespace mirelock::cli {

// The count is captured by value, so the rule does not depend on the caller's variable. With n = 2
// and three words, the message reads "accepts 2 arg(s), received 3".
ArgRule ExactArgs(int n) {
  return [n](Command&, const Args& args) -> core::Status {
    if (static_cast<int>(args.size()) != n) {
      return core::Fail(core::Errorf("accepts {} arg(s), received {}", n, args.size()));
    }
    return {};
  };
}

// This is only a lower bound: with n = 1, any number of words from one up passes.
ArgRule MinimumArgs(int n) {
  return [n](Command&, const Args& args) -> core::Status {
    if (static_cast<int>(args.size()) < n) {
      return core::Fail(
          core::Errorf("requires at least {} arg(s), only received {}", n, args.size()));
    }
    return {};
  };
}

namespace {

// With no space, find returns npos and the whole Use line is the name. "version" gives "version",
// and "set <key> <value>" gives "set".
std::string firstWord(const std::string& use) { return use.substr(0, use.find(' ')); }

std::string trimTrailingSpace(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t')) s.pop_back();
  return s;
}

// "-n, --lines" as flags are named in messages.
std::string flagNames(const Flag& f) {
  return f.Shorthand != '\0' ? fmt::format("-{}, --{}", f.Shorthand, f.Name)
                             : fmt::format("--{}", f.Name);
}

// One block of flag lines: names and value type, then the usage aligned three columns after
// the longest, then the default when it is not the zero value.
std::string flagUsages(std::vector<const Flag*> flags) {
  // Sorting by name makes help list flags alphabetically whatever their declaration order. The
  // vector is taken by value, so the caller's order is untouched.
  std::sort(flags.begin(), flags.end(),
            [](const Flag* a, const Flag* b) { return a->Name < b->Name; });
  std::vector<std::pair<std::string, std::string>> lines;
  size_t width = 0;
  for (const Flag* f : flags) {
    // Long-only flags are indented by six spaces so that their "--" lines up with flags that have
    // a shorthand, since "  -h, " is also six characters.
    std::string left = f->Shorthand != '\0' ? fmt::format("  -{}, --{}", f->Shorthand, f->Name)
                                            : fmt::format("      --{}", f->Name);
    std::string usage = f->Usage;
    switch (f->Kind) {
      // Bool flags show no value type. A default is added only when it differs from the zero value
      // of its kind, so a bool declared true shows "(default true)".
      case Flag::Kind::kBool:
        if (f->DefaultText != "false") usage += fmt::format(" (default {})", f->DefaultText);
        break;
      case Flag::Kind::kInt:
        left += " int";
        if (f->DefaultText != "0") usage += fmt::format(" (default {})", f->DefaultText);
        break;
      case Flag::Kind::kFloat:
        left += " float";
        if (f->DefaultText != "0") usage += fmt::format(" (default {})", f->DefaultText);
        break;
      case Flag::Kind::kString:
        left += " string";
        if (!f->DefaultText.empty()) usage += fmt::format(" (default \"{}\")", f->DefaultText);
        break;
    }
    width = std::max(width, left.size());
    lines.emplace_back(std::move(left), std::move(usage));
  }
  std::string out;
  for (auto& [left, usage] : lines) {
    // Each usage starts three spaces past the widest left column. With "  -h, --help" (12
    // characters) and "      --lines int" (17), width is 17 and the help line gets 8 spaces.
    out += left + std::string(width - left.size() + 3, ' ') + usage + "\n";
  }
  return out;
}

}  // namespace

// spec_ is declared before name_, so name_ is read from the already moved spec_. Every command,
// the root included, gets its own non-persistent --help/-h stored in help_.
Command::Command(CommandSpec spec, Command* parent)
    : spec_(std::move(spec)), name_(firstWord(spec_.Use)), parent_(parent) {
  BoolFlag(&help_, "help", 'h', "help for " + name_);
}

Command& Command::AddCommand(CommandSpec spec) {
  // Children are held by unique_ptr, so the returned reference stays valid when later siblings are
  // added and the vector reallocates.
  children_.push_back(std::make_unique<Command>(std::move(spec), this));
  return *children_.back();
}

void Command::addFlag(Flag flag) { flags_.push_back(std::move(flag)); }

void Command::BoolFlag(bool* target, std::string name, char shorthand, std::string usage) {
  // The default text is captured from *target at this moment, so the target must already hold its
  // default before the flag is declared.
  addFlag({Flag::Kind::kBool, std::move(name), shorthand, std::move(usage), target,
           *target ? "true" : "false", false});
}

// Marks every flag of this command with that name. An unknown name changes nothing and reports no
// error, and inherited flags are not touched.
void Command::HideFlag(const std::string& name) {
  for (Flag& f : flags_) {
    if (f.Name == name) f.Hidden = true;
  }
}

void Command::PersistentBoolFlag(bool* target, std::string name, char shorthand,
                                 std::string usage) {
  addFlag({Flag::Kind::kBool, std::move(name), shorthand, std::move(usage), target,
           *target ? "true" : "false", true});
}

void Command::IntFlag(int* target, std::string name, char shorthand, std::string usage) {
  addFlag({Flag::Kind::kInt, std::move(name), shorthand, std::move(usage), target,
           std::to_string(*target), false});
}

void Command::FloatFlag(double* target, std::string name, char shorthand, std::string usage) {
  addFlag({Flag::Kind::kFloat, std::move(name), shorthand, std::move(usage), target,
           fmt::format("{}", *target), false});
}

void Command::StringFlag(std::string* target, std::string name, char shorthand, std::string usage) {
  addFlag(
      {Flag::Kind::kString, std::move(name), shorthand, std::move(usage), target, *target, false});
}

std::string Command::CommandPath() const {
  return parent_ != nullptr ? parent_->CommandPath() + " " + name_ : name_;
}

std::vector<Command*> Command::Commands() const {
  std::vector<Command*> out;
  for (const auto& c : children_) out.push_back(c.get());
  std::sort(out.begin(), out.end(),
            [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  return out;
}

// Searches in registration order and returns the first child with that name, so among duplicate
// names the earlier registration wins.
Command* Command::Find(const std::string& name) const {
  for (const auto& c : children_) {
    if (c->Name() == name) return c.get();
  }
  return nullptr;
}

// Walks from the parent up to the root, nearest ancestor first. Only persistent flags are taken,
// so no ancestor's --help is inherited.
std::vector<const Flag*> Command::InheritedFlags() const {
  std::vector<const Flag*> out;
  for (const Command* p = parent_; p != nullptr; p = p->parent_) {
    for (const Flag& f : p->flags_) {
      if (f.Persistent) out.push_back(&f);
    }
  }
  return out;
}

std::string Command::HelpText() const {
  std::string out;
  std::string about = trimTrailingSpace(spec_.long_.empty() ? spec_.short_ : spec_.long_);
  if (!about.empty()) out += about + "\n\n";
  const std::vector<Command*> subs = Commands();
  // A group with no subcommands has nothing to show under Usage, so only its description is
  // printed.
  if (!Runnable() && subs.empty()) return out;

  out += "Usage:";
  if (Runnable()) {
    // The full Use line, arguments included, follows the parent's path: "mirelock config" plus
    // "set <key> <value>".
    std::string useLine = parent_ != nullptr ? parent_->CommandPath() + " " + spec_.Use : spec_.Use;
    out += "\n  " + useLine + " [flags]";
  }
  if (!subs.empty()) out += "\n  " + CommandPath() + " [command]";
  if (!spec_.Example.empty()) out += "\n\nExamples:\n" + spec_.Example;
  if (!subs.empty()) {
    // Names are padded to 11 columns or to the longest name. With "completion" (10 characters),
    // every description starts 14 characters in: two of indent, 11 of name, one space.
    size_t pad = 11;
    for (const Command* c : subs) pad = std::max(pad, c->Name().size());
    out += "\n\nAvailable Commands:";
    for (const Command* c : subs) {
      out += fmt::format("\n  {:<{}} {}", c->Name(), pad, c->Spec().short_);
    }
  }
  std::vector<const Flag*> local;
  for (const Flag& f : flags_) {
    if (!f.Hidden) local.push_back(&f);
  }
  // This section is always present, since every command has at least its own --help.
  out += "\n\nFlags:\n" + trimTrailingSpace(flagUsages(local));
  std::vector<const Flag*> inherited = InheritedFlags();
  if (!inherited.empty()) out += "\n\nGlobal Flags:\n" + trimTrailingSpace(flagUsages(inherited));
  if (!subs.empty()) {
    out += fmt::format("\n\nUse \"{} [command] --help\" for more information about a command.",
                       CommandPath());
  }
  return out + "\n";
}

void Command::PrintHelp() const { printText(HelpText()); }

// Flag words are skipped, so "-v config set" still reaches "config set". A flag value such as "5"
// in "-n 5" is looked up as a name and ends the walk unless a subcommand has that name. rest keeps
// every unused word in order, words after the stop included: ["-v","config","set","k"] gives
// config set with rest ["-v","k"].
Command& Resolve(Command& root, const Args& words, Args* rest) {
  Command* cmd = &root;
  size_t i = 0;
  std::vector<bool> used(words.size(), false);
  for (; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") break;
    // A lone "-" is not skipped: it is looked up as a name, which fails and stops the walk.
    if (w.size() > 1 && w[0] == '-') continue;
    Command* next = cmd->Find(w);
    if (next == nullptr) break;
    cmd = next;
    used[i] = true;
  }
  if (rest != nullptr) {
    rest->clear();
    for (size_t j = 0; j < words.size(); ++j) {
      if (!used[j]) rest->push_back(words[j]);
    }
  }
  return *cmd;
}

// Where the flag is written last among the words (-1 when it is not).
static int lastPosition(const Flag& f, const Args& words) {
  int last = -1;
  for (int i = 0; i < static_cast<int>(words.size()); ++i) {
    const std::string& w = words[static_cast<size_t>(i)];
    if (w == "--") break;
    const bool isLong = w == "--" + f.Name || w.starts_with("--" + f.Name + "=");
    // Any word made of "-" followed by the shorthand letter counts, so "-f=x" and clusters led by
    // that letter match too.
    const bool isShort = f.Shorthand != '\0' && w.size() >= 2 && w[0] == '-' && w[1] == f.Shorthand;
    if (isLong || isShort) last = i;
  }
  return last;
}

// Stores the flags of one command from its words and returns the positional arguments.
class Parser {
 public:
  static core::Result<Args> Parse(Command& cmd, const Args& words) {
    std::vector<const Flag*> flags;
    // The command's own flags come first, then the inherited ones from the nearest ancestor
    // outward.
    for (const Flag& f : cmd.flags_) flags.push_back(&f);
    for (const Flag* f : cmd.InheritedFlags()) flags.push_back(f);

    CLI::App app;
    // CLI11's built-in help flag is removed so that -h/--help reach the declared bool flag.
    // allow_extras keeps unknown words in remaining() instead of failing, so they are reported
    // below with this program's messages.
    app.set_help_flag();
    app.allow_extras();
    // Values of int and string flags are read as text and converted here, so that every
    // error names the flag the way the help shows it.
    std::deque<std::string> texts;
    std::vector<std::pair<const Flag*, std::string*>> valued;
    std::vector<std::pair<const Flag*, CLI::Option*>> options;
    for (const Flag* f : flags) {
      std::string names = f->Shorthand != '\0' ? fmt::format("-{},--{}", f->Shorthand, f->Name)
                                               : fmt::format("--{}", f->Name);
      CLI::Option* opt;
      if (f->Kind == Flag::Kind::kBool) {
        opt = app.add_flag(names, *std::get<bool*>(f->Target), f->Usage);
      } else {
        // texts is a deque because emplace_back on a deque keeps references to earlier elements
        // valid, and CLI11 and valued both keep pointers to these strings.
        texts.emplace_back();
        opt = app.add_option(names, texts.back(), f->Usage);
        valued.emplace_back(f, &texts.back());
      }
      // When a flag is repeated, the value written last is kept.
      opt->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
      options.emplace_back(f, opt);
    }

    // "-f=false" names a shorthand with its value; the parser only knows "--follow=false".
    Args spelled = words;
    for (std::string& w : spelled) {
      if (w == "--") break;
      // Only words of the form "-X=..." are rewritten. With shorthand n for lines, "-n=5" becomes
      // "--lines=5". "--" ends the rewriting, so later words stay literal.
      if (w.size() < 3 || w[0] != '-' || w[1] == '-' || w[2] != '=') continue;
      for (const Flag* f : flags) {
        if (f->Shorthand == w[1]) {
          w = "--" + f->Name + w.substr(2);
          break;
        }
      }
    }
    // CLI11's vector overload of parse consumes its argument from the back, so it expects the
    // words in reverse order.
    std::vector<std::string> reversed(spelled.rbegin(), spelled.rend());
    try {
      app.parse(reversed);
    } catch (const CLI::ArgumentMismatch& e) {
      std::string what = e.what();
      // The message is cut at its first colon, keeping only the option name.
      return core::Fail(core::Errorf("flag needs an argument: {}", what.substr(0, what.find(':'))));
    } catch (const CLI::ParseError& e) {
      return core::Fail(core::Error(e.what()));
    }

    // Flags that store into the same variable (an alias): the one written last wins.
    std::stable_sort(valued.begin(), valued.end(), [&](const auto& a, const auto& b) {
      return lastPosition(*a.first, words) < lastPosition(*b.first, words);
    });
    for (auto& [f, text] : valued) {
      bool given = false;
      for (auto& [of, opt] : options) {
        if (of == f) given = opt->count() > 0;
      }
      // Targets of flags not given keep their current values, which act as defaults.
      if (!given) continue;
      // Values are stored one at a time, so when a later value fails to convert, earlier targets
      // already hold their new values.
      if (f->Kind == Flag::Kind::kString) {
        *std::get<std::string*>(f->Target) = *text;
        continue;
      }
      if (f->Kind == Flag::Kind::kFloat) {
        double value = 0;
        const char* end = text->data() + text->size();
        auto [ptr, ec] =
            std::from_chars(text->data() + (text->starts_with('+') ? 1 : 0), end, value);
        // The ptr != end test rejects trailing text: "1.5s" stops at 's' and fails with the
        // not-a-number message.
        if (text->empty() || ec != std::errc() || ptr != end) {
          return core::Fail(core::Errorf("invalid argument \"{}\" for \"{}\" flag: not a number",
                                         *text, flagNames(*f)));
        }
        *std::get<double*>(f->Target) = value;
        continue;
      }
      int value = 0;
      const char* end = text->data() + text->size();
      // An out-of-range value such as "99999999999" sets ec to result_out_of_range and is reported
      // as not an integer.
      auto [ptr, ec] = std::from_chars(text->data() + (text->starts_with('+') ? 1 : 0), end, value);
      if (text->empty() || ec != std::errc() || ptr != end) {
        return core::Fail(core::Errorf("invalid argument \"{}\" for \"{}\" flag: not an integer",
                                       *text, flagNames(*f)));
      }
      *std::get<int*>(f->Target) = value;
    }

    Args positional;
    bool afterDashes = false;
    for (const std::string& w : app.remaining()) {
      // "-3s" and "-5" are values (a negative delay or number), not flags: no flag is a digit.
      const bool negative = w.size() > 1 && w[0] == '-' && w[1] >= '0' && w[1] <= '9';
      if (afterDashes || negative || w == "-" || !w.starts_with("-")) {
        positional.push_back(w);
      } else if (w == "--") {
        afterDashes = true;
      } else if (w.starts_with("--")) {
        // Only the part before '=' is named: "--colour=red" gives "unknown flag: --colour".
        return core::Fail(core::Errorf("unknown flag: {}", w.substr(0, w.find('='))));
      } else {
        // Name the word as typed: "-vx" rather than the "-x" left after "-v" was taken.
        std::string typed = w;
        // Names the first short-flag word before "--" that contains the letter after its dash.
        // With -v known and x not, "-vx" gives "unknown shorthand flag: 'x' in -vx".
        for (const std::string& t : words) {
          if (t == "--") break;
          if (t.size() > 1 && t[0] == '-' && t[1] != '-' && t.find(w[1], 1) != std::string::npos) {
            typed = t;
            break;
          }
        }
        return core::Fail(core::Errorf("unknown shorthand flag: '{}' in {}", w[1], typed));
      }
    }
    return positional;
  }
};

// Parse errors are returned before help is checked, so "--help --bogus" fails instead of printing
// help. After that, help takes precedence over both the group check and the argument rule.
core::Status Dispatch(Command& root, const std::vector<std::string>& argv) {
  Args rest;
  Command& cmd = Resolve(root, argv, &rest);
  auto args = Parser::Parse(cmd, rest);
  if (!args) return core::Fail(args.error());
  if (cmd.HelpRequested()) {
    cmd.PrintHelp();
    return {};
  }
  if (!cmd.Runnable()) {
    // A group given words names the first one: "mirelock conf" gives unknown command "conf" for
    // "mirelock".
    if (!args->empty()) {
      return core::Fail(
          core::Errorf("unknown command \"{}\" for \"{}\"", args->front(), cmd.CommandPath()));
    }
    cmd.PrintHelp();
    return {};
  }
  // Without an argument rule, surplus positional arguments reach the run function unchecked.
  if (cmd.Spec().Args) {
    if (auto st = cmd.Spec().Args(cmd, *args); !st) return st;
  }
  return cmd.Spec().Run(cmd, *args);
}

}  // namespace mirelock::cli
