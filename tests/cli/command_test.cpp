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
  CommandTest() : root_({.use = "tool", .short_ = "Tool - test tree"}) {
    root_.PersistentBoolFlag(&verbose_, "verbose", 'v', "Enable verbose output");
    root_.AddCommand(
        {.use = "add <port>", .short_ = "Add a port", .args = ExactArgs(1), .run = record("add")});
    root_.AddCommand(
        {.use = "min", .short_ = "Two or more", .args = MinimumArgs(2), .run = record("min")});
    Command& run = root_.AddCommand({.use = "run", .short_ = "Run it", .run = record("run")});
    run.IntFlag(&lines_, "lines", 'n', "Number of lines");
    run.BoolFlag(&follow_, "follow", 'f', "Follow");
    run.StringFlag(&name_, "name", '\0', "A name");
    Command& group = root_.AddCommand({.use = "group", .short_ = "A group"});
    group.AddCommand({.use = "zeta", .short_ = "Last", .run = record("zeta")});
    group.AddCommand({.use = "alpha", .short_ = "First", .run = record("alpha")});
  }

  RunFunc record(std::string name) {
    return [this, name](Command&, const Args& args) -> core::Status {
      ran_ = name;
      args_ = args;
      return {};
    };
  }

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

TEST_F(CommandTest, ArgumentRules) {
  struct Case {
    std::vector<std::string> argv;
    std::string error;  // empty: runs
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
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    ran_.clear();
    auto st = dispatch(c.argv);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().text();
      EXPECT_FALSE(ran_.empty());
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().text(), c.error);
      EXPECT_EQ(ran_, "") << "a command must not run when its arguments are wrong";
    }
  }
}

TEST_F(CommandTest, FlagSpellings) {
  struct Case {
    std::vector<std::string> argv;
    int lines;
    bool follow;
    std::string name;
    Args args;
  };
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
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    lines_ = 50;
    follow_ = true;
    name_ = "x";
    auto st = dispatch(c.argv);
    ASSERT_TRUE(st.has_value()) << st.error().text();
    EXPECT_EQ(lines_, c.lines);
    EXPECT_EQ(follow_, c.follow);
    EXPECT_EQ(name_, c.name);
    EXPECT_EQ(args_, c.args);
  }
}

TEST_F(CommandTest, HelpOfALeafCommand) {
  auto st = dispatch({"run", "--help", "--bogus-after-help-is-still-an-error"});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "unknown flag: --bogus-after-help-is-still-an-error");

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

  st = dispatch({"group", "alpah"});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "unknown command \"alpah\" for \"tool group\"");
}

TEST_F(CommandTest, ResolveSkipsFlagsAndStopsAtTheFirstNonCommand) {
  Args rest;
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
  Command root({.use = "tool"});
  root.AddCommand({.use = "list", .run = [](Command&, const Args&) -> core::Status { return {}; }})
      .FloatFlag(&score, "min-score", 's', "Minimum");
  struct Case {
    std::vector<std::string> argv;
    double value;
    std::string error;
  };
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
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    score = 0;
    auto st = Dispatch(root, c.argv);
    if (c.error.empty()) {
      ASSERT_TRUE(st.has_value()) << st.error().text();
      EXPECT_DOUBLE_EQ(score, c.value);
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().text(), c.error);
    }
  }
  EXPECT_NE(root.Find("list")->HelpText().find("  -s, --min-score float   Minimum\n"),
            std::string::npos)
      << root.Find("list")->HelpText();
}

}  // namespace
}  // namespace mirelock::cli
