/*
 * Checks when colored output is chosen: two pure rules are run over a table of environment facts,
 * then the functions that read this process's environment and stdout are checked against them,
 * with variables set per test and stdout pointed at a file for a moment.
 */
#include "platform/terminal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace mirelock::platform {
namespace {

using std::nullopt;

struct ColorCase {
  const char* Name;
  ColorFacts Facts;
  bool Windows;
  bool Posix;
};

// Facts: NO_COLOR, WT_SESSION, TERM_PROGRAM, TERM, stdout is a terminal.
const ColorCase kColorCases[] = {
    {"plain terminal", {nullopt, nullopt, nullopt, "xterm-256color", true}, false, true},
    {"terminal, TERM unset", {nullopt, nullopt, nullopt, nullopt, true}, false, true},
    {"pipe", {nullopt, nullopt, nullopt, "xterm", false}, false, false},
    {"dumb terminal", {nullopt, nullopt, nullopt, "dumb", true}, false, false},
    {"Windows Terminal", {nullopt, "a-guid", nullopt, nullopt, true}, true, true},
    {"Windows Terminal, redirected", {nullopt, "a-guid", nullopt, nullopt, false}, false, false},
    {"WT_SESSION empty", {nullopt, "", nullopt, nullopt, true}, false, true},
    {"VS Code", {nullopt, nullopt, "vscode", "xterm", true}, true, true},
    {"VS Code, other case", {nullopt, nullopt, "VSCode", nullopt, true}, false, true},
    {"other TERM_PROGRAM", {nullopt, nullopt, "iTerm.app", nullopt, true}, false, true},
    {"NO_COLOR=1", {"1", "a-guid", "vscode", "xterm", true}, false, false},
    {"NO_COLOR=0 still disables", {"0", "a-guid", nullopt, "xterm", true}, false, false},
    {"NO_COLOR empty is unset", {"", "a-guid", nullopt, "xterm", true}, true, true},
    {"NO_COLOR empty, pipe", {"", "a-guid", nullopt, "xterm", false}, false, false},
};

// The table expects color only on a terminal and never when NO_COLOR holds any non-empty text,
// while an empty NO_COLOR counts as unset; on Windows it also needs a non-empty WT_SESSION or
// TERM_PROGRAM exactly "vscode", and on POSIX any TERM but "dumb".
TEST(ColorRuleTest, Table) {
  for (const auto& c : kColorCases) {
    EXPECT_EQ(WindowsColorRule(c.Facts), c.Windows) << c.Name;
    EXPECT_EQ(PosixColorRule(c.Facts), c.Posix) << c.Name;
  }
}

TEST(ColorRuleTest, RealFactsOfThisProcess) {
  testing::ScopedEnv noColor("NO_COLOR", "1");
  testing::ScopedEnv term("TERM", "xterm");
  const auto f = CurrentColorFacts();
  EXPECT_EQ(f.NoColor, std::string("1"));
  EXPECT_EQ(f.Term, std::string("xterm"));
  EXPECT_EQ(f.StdoutIsTerminal, isatty(STDOUT_FILENO) == 1);
  // NO_COLOR=1 alone disables colors, so this holds whether or not stdout is a terminal.
  EXPECT_FALSE(ColorsEnabled());
}

TEST(ColorRuleTest, RedirectedOutputIsNotATerminal) {
  testing::TempDir dir;
  // Flushed first so output already buffered goes to the real stdout, not into the file.
  fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  FILE* f = fopen((dir / "out").c_str(), "w");
  ASSERT_NE(f, nullptr);
  dup2(fileno(f), STDOUT_FILENO);
  const bool terminal = StdoutIsTerminal();
  testing::ScopedEnv noColor("NO_COLOR", std::nullopt);
  testing::ScopedEnv term("TERM", "xterm");
  const bool colors = ColorsEnabled();
  // stdout is put back before the EXPECTs so their reports reach the real stdout.
  dup2(saved, STDOUT_FILENO);
  close(saved);
  fclose(f);
  EXPECT_FALSE(terminal);
  EXPECT_FALSE(colors);
}

}  // namespace
}  // namespace mirelock::platform
