// The command tree's parsing rules on a small tree of test commands, run in process.
#include "cli/command.h"

#include <gtest/gtest.h>

namespace mirelock::cli {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// root: "tool", persistent --verbose; "add <port>" (exactly 1), "run" (no rule; flags -n, -f,
// --name), "group" with "zeta" and "alpha" registered out of order.
class CommandTest : public ::testing::Test {
 protected:
  // root_ is declared after verbose_, lines_, follow_ and name_, so those already hold their
  // starting values when this body binds them by address; each Dispatch then writes parsed values
  // straight into them, and the help test expects those starting values as the printed defaults.
  CommandTest() : root_({.Use = "tool", .short_ = "Tool - test tree"}) {
    root_.PersistentBoolFlag(&verbose_, "verbose", 'v', "Enable verbose output");
    root_.AddCommand(
        {.Use = "add <port>", .short_ = "Add a port", .Args = ExactArgs(1), .Run = record("add")});
    root_.AddCommand(
        {.Use = "min", .short_ = "Two or more", .Args = MinimumArgs(2), .Run = record("min")});
    // "run" has no Args rule, so surplus positionals are accepted: the ArgumentRules case with
    // "surplus ignored" expects it to run.
    Command& run = root_.AddCommand({.Use = "run", .short_ = "Run it", .Run = record("run")});
    run.IntFlag(&lines_, "lines", 'n', "Number of lines");
    run.BoolFlag(&follow_, "follow", 'f', "Follow");
    // A '\0' short name leaves --name with no one-letter spelling, and the help output shows a
    // blank short column for it.
    run.StringFlag(&name_, "name", '\0', "A name");
    // "group" has no Run, so dispatching it with no subcommand prints its help and succeeds
    // instead of running anything.
    Command& group = root_.AddCommand({.Use = "group", .short_ = "A group"});
    // zeta is registered before alpha so that the help test checks sorting rather than insertion
    // order.
    group.AddCommand({.Use = "zeta", .short_ = "Last", .Run = record("zeta")});
    group.AddCommand({.Use = "alpha", .short_ = "First", .Run = record("alpha")});
  }

  // name is captured by value because the parameter dies when record returns; each Run stores
  // which command ran and its positionals, so a test can tell whether dispatch reached a Run at
  // all.
  RunFunc record(std::string name) {
    return [this, name](Command&, const Args& args) -> core::Status {
      ran_ = name;
      args_ = args;
      return {};
    };
  }

  // GetCapturedStdout ends the capture before st is returned, so help text lands in out_ on both
  // success and error.
  core::Status dispatch(std::vector<std::string> argv) {
    CaptureStdout();
    auto st = Dispatch(root_, argv);
    out_ = GetCapturedStdout();
    return st;
  }

  bool verbose_ = false;
  int lines_ = 50;
  bool follow_ = true;
  std::string name_ = "x";
  Command root_;
  std::string ran_;
  Args args_;
  std::string out_;
};

// A case with an empty Error must run its command; any other case must fail with exactly that text
// and run nothing. "-v add 22" puts a persistent flag before the subcommand, and in "add -- -1"
// the "-1" after "--" is the one positional.
TEST_F(CommandTest, ArgumentRules) {
  struct Case {
    std::vector<std::string> Argv;
    std::string Error;  // empty: runs
  };
  const std::vector<Case> cases = {
      {{"add"}, "accepts 1 arg(s), received 0"},
      {{"add", "22", "23"}, "accepts 1 arg(s), received 2"},
      {{"add", "22"}, ""},
      {{"-v", "add", "22"}, ""},
      {{"add", "--", "-1"}, ""},
      {{"min", "a"}, "requires at least 2 arg(s), only received 1"},
      {{"min", "a", "b", "c"}, ""},
      {{"run", "surplus", "ignored"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.Argv));
    // Cleared per case, or a name left by the previous case would satisfy the ran_ checks below.
    ran_.clear();
    auto st = dispatch(c.Argv);
    if (c.Error.empty()) {
      // The streamed message is evaluated only when the assertion fails, so st.error() is read
      // only when there is an error.
      EXPECT_TRUE(st.has_value()) << st.error().text();
      EXPECT_FALSE(ran_.empty());
    } else {
      // ASSERT rather than EXPECT, because reading error() from a success value must not happen.
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().text(), c.Error);
      EXPECT_EQ(ran_, "") << "a command must not run when its arguments are wrong";
    }
  }
}

TEST_F(CommandTest, FlagSpellings) {
  struct Case {
    std::vector<std::string> Argv;
    int Lines;
    bool Follow;
    std::string Name;
    cli::Args Args;
  };
  // Traces: "-vf" combines root's persistent -v with -f; with "-n 1 -n 2" the later one wins,
  // giving 2; "+4" parses as 4; "a" before --name is still a positional; after "--", "-n 5" are
  // positionals and lines stays 50; a lone "-" is a positional.
  const std::vector<Case> cases = {
      {{"run"}, 50, true, "x", {}},
      {{"run", "-n", "10"}, 10, true, "x", {}},
      {{"run", "-n10", "-f=false"}, 10, false, "x", {}},
      {{"run", "--lines=-3", "--follow=false"}, -3, false, "x", {}},
      {{"run", "--lines", "+4", "a", "--name", "b c"}, 4, true, "b c", {"a"}},
      {{"run", "-vf", "-n", "1", "-n", "2"}, 2, true, "x", {}},
      {{"run", "a", "--", "-n", "5"}, 50, true, "x", {"a", "-n", "5"}},
      {{"run", "-"}, 50, true, "x", {"-"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.Argv));
    // A flag that is not given leaves its variable untouched, so the variables are reset to keep
    // one case's values from leaking into the next.
    lines_ = 50;
    follow_ = true;
    name_ = "x";
    auto st = dispatch(c.Argv);
    ASSERT_TRUE(st.has_value()) << st.error().text();
    EXPECT_EQ(lines_, c.Lines);
    EXPECT_EQ(follow_, c.Follow);
    EXPECT_EQ(name_, c.Name);
    // args_ holds only positionals: flags, their values and "--" are stripped.
    EXPECT_EQ(args_, c.Args);
  }
}

TEST_F(CommandTest, HelpOfALeafCommand) {
  // --help does not stop flag parsing: an unknown flag after it still fails the whole dispatch.
  auto st = dispatch({"run", "--help", "--bogus-after-help-is-still-an-error"});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "unknown flag: --bogus-after-help-is-still-an-error");

  // -h succeeds without running; -h/--help appears in the list unregistered, and persistent flags
  // go under Global Flags with their own column width.
  st = dispatch({"run", "-h"});
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(ran_, "") << "help does not run the command";
  EXPECT_EQ(out_,
            "Run it\n"
            "\n"
            "Usage:\n"
            "  tool run [flags]\n"
            "\n"
            "Flags:\n"
            "  -f, --follow        Follow (default true)\n"
            "  -h, --help          help for run\n"
            "  -n, --lines int     Number of lines (default 50)\n"
            "      --name string   A name (default \"x\")\n"
            "\n"
            "Global Flags:\n"
            "  -v, --verbose   Enable verbose output\n");
}

TEST_F(CommandTest, GroupsListTheirCommandsAlphabetically) {
  auto st = dispatch({"group"});
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(out_,
            "A group\n"
            "\n"
            "Usage:\n"
            "  tool group [command]\n"
            "\n"
            "Available Commands:\n"
            "  alpha       First\n"
            "  zeta        Last\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for group\n"
            "\n"
            "Global Flags:\n"
            "  -v, --verbose   Enable verbose output\n"
            "\n"
            "Use \"tool group [command] --help\" for more information about a command.\n");

  // A misspelled subcommand is an error that names the full path of the group, not a run of the
  // group.
  st = dispatch({"group", "alpah"});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "unknown command \"alpah\" for \"tool group\"");
}

TEST_F(CommandTest, ResolveSkipsFlagsAndStopsAtTheFirstNonCommand) {
  Args rest;
  // Descent goes root→group→alpha, skipping flags even unknown ones like "--x"; "beta" is not a
  // child of alpha, so the walk stops there, and "zeta" lands in rest even though it names a
  // command elsewhere in the tree.
  Command& c = Resolve(root_, {"-v", "group", "--x", "alpha", "beta", "zeta"}, &rest);
  EXPECT_EQ(c.CommandPath(), "tool group alpha");
  EXPECT_EQ(rest, (Args{"-v", "--x", "beta", "zeta"}));
}

}  // namespace
}  // namespace mirelock::cli

namespace mirelock::cli {
namespace {

// Real-number flags: plain, signed and "=" forms; anything else names the flag.
TEST(FloatFlagTest, ParsesAndNamesBadValues) {
  double score = 0;
  Command root({.Use = "tool"});
  // AddCommand returns a reference to the added command, so FloatFlag chains onto "list".
  root.AddCommand({.Use = "list", .Run = [](Command&, const Args&) -> core::Status { return {}; }})
      .FloatFlag(&score, "min-score", 's', "Minimum");
  struct Case {
    std::vector<std::string> Argv;
    double Value;
    std::string Error;
  };
  // "-s=+7" uses the "=" form with a short name; "1.5x" is rejected whole rather than parsed up to
  // the trailing letter; errors name both spellings of the flag.
  const Case cases[] = {
      {{"list", "--min-score", "80"}, 80, ""},
      {{"list", "-s", "12.5"}, 12.5, ""},
      {{"list", "-s=+7"}, 7, ""},
      {{"list", "--min-score=-1.5"}, -1.5, ""},
      {{"list", "-s", "high"},
       0,
       "invalid argument \"high\" for \"-s, --min-score\" flag: not a number"},
      {{"list", "-s", "1.5x"},
       0,
       "invalid argument \"1.5x\" for \"-s, --min-score\" flag: not a number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.Argv));
    score = 0;
    auto st = Dispatch(root, c.Argv);
    if (c.Error.empty()) {
      ASSERT_TRUE(st.has_value()) << st.error().text();
      EXPECT_DOUBLE_EQ(score, c.Value);
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().text(), c.Error);
    }
  }
  // The test expects the float type in the usage column and no default suffix after "Minimum".
  EXPECT_NE(root.Find("list")->HelpText().find("  -s, --min-score float   Minimum\n"),
            std::string::npos)
      << root.Find("list")->HelpText();
}

}  // namespace
}  // namespace mirelock::cli
