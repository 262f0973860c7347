/*
 * Tests the CLI's terminal helpers: the status-line printers, the colour wrappers, control
 * escaping, byte truncation, the banner and the command list. Colour is one process-wide switch,
 * so each test sets it before it prints, and the fixture turns it back on when the test ends.
 * Printed text is taken with gtest's CaptureStdout and GetCapturedStdout, one pair around each
 * print.
 */
#include "cli/output.h"

#include <gtest/gtest.h>

namespace mirelock::cli {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

class OutputTest : public ::testing::Test {
 protected:
  // The colour switch outlives each test, and several tests leave it off, so it is reset here for
  // whatever runs next.
  ~OutputTest() override { setColorsEnabled(true); }
};

// Only the symbol and the blank after it are wrapped in the colour code; the formatted message
// follows the reset uncoloured. With colour off the same line is printed without any codes.
TEST_F(OutputTest, StatusLinesColourOnlySymbolAndBlank) {
  struct Case {
    // A lambda with no captures converts to this plain function pointer, so each case can hold its
    // own call.
    void (*Print)();
    std::string Colored;
    std::string Plain;
  };
  const std::vector<Case> cases = {
      {[] { printSuccess("saved {}", 1); }, "\x1b[32m✓ \x1b[0msaved 1\n", "✓ saved 1\n"},
      {[] { printError("failed: {}", "x"); }, "\x1b[31m✗ \x1b[0mfailed: x\n", "✗ failed: x\n"},
      {[] { printWarning("careful"); }, "\x1b[33m⚠ \x1b[0mcareful\n", "⚠ careful\n"},
      {[] { printInfo("{} ports", 30); }, "\x1b[36m→ \x1b[0m30 ports\n", "→ 30 ports\n"},
      {[] { printStep("step {}", true); }, "\x1b[34m• \x1b[0mstep true\n", "• step true\n"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // The index names the failing case, because the print calls themselves cannot be printed.
    SCOPED_TRACE(i);
    for (bool on : {true, false}) {
      setColorsEnabled(on);
      CaptureStdout();
      cases[i].Print();
      EXPECT_EQ(GetCapturedStdout(), on ? cases[i].Colored : cases[i].Plain);
    }
  }
}

TEST_F(OutputTest, ColourFunctions) {
  setColorsEnabled(true);
  EXPECT_EQ(green("ok"), "\x1b[32mok\x1b[0m");
  EXPECT_EQ(red("bad"), "\x1b[31mbad\x1b[0m");
  EXPECT_EQ(yellow("w"), "\x1b[33mw\x1b[0m");
  EXPECT_EQ(cyan("mirelock start"), "\x1b[36mmirelock start\x1b[0m");
  EXPECT_EQ(blue("b"), "\x1b[34mb\x1b[0m");
  EXPECT_EQ(bold("Title"), "\x1b[1mTitle\x1b[0m");
  EXPECT_EQ(dim("label"), "\x1b[2mlabel\x1b[0m");
  // An empty text still gets both the opening code and the reset.
  EXPECT_EQ(colorize("", "\x1b[32m"), "\x1b[32m\x1b[0m");
  setColorsEnabled(false);
  // With colour off every wrapper returns its argument unchanged.
  for (auto f : {green, red, yellow, cyan, blue, bold, dim}) EXPECT_EQ(f("text"), "text");
}

TEST_F(OutputTest, EscapeControlsLeavesNothingATerminalWouldAct) {
  struct Case {
    std::string Text;
    std::string Expected;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"sim-server-0001", "sim-server-0001"},
      {"a\\x1b b", "a\\x1b b"},  // already escaped: unchanged
      {"\x1b[2J\x1b]0;t\x07", "\\x1b[2J\\x1b]0;t\\x07"},
      {"line\r\nnext\tcol", "line\\r\\nnext\\tcol"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"del\x7f", "del\\x7f"},
      {"\x1f \x20", "\\x1f  "},
      {"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x94\x92", "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x94\x92"},
      // C1 controls written as UTF-8, and the one-byte CSI that some terminals take.
      {"\xc2\x9b"
       "1m \xc2\x85 \xc2\xa0",
       "\\u009b1m \\u0085 \xc2\xa0"},
      {"\x9b"
       "31m",
       "\\x9b31m"},
      // Not UTF-8: a lone continuation, a cut sequence, an overlong form, a surrogate.
      {"\x80", "\\x80"},
      {"\xe2\x9c", "\\xe2\\x9c"},
      {"\xc0\xaf", "\\xc0\\xaf"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapeControls(c.Text), c.Expected) << "input: " << ::testing::PrintToString(c.Text);
    // A second pass must change nothing, because the first pass leaves only printable ASCII and
    // UTF-8 that is not a control.
    EXPECT_EQ(escapeControls(escapeControls(c.Text)), c.Expected) << "escaped twice";
  }
}

// truncate keeps at most Max bytes. When it cuts and Max is at least 3, the last three kept bytes
// become "...", so "eleven char" at 10 gives its first 7 bytes plus "...". Below 3 it cuts without
// a mark, and zero or a negative Max gives an empty string.
TEST_F(OutputTest, TruncateCutsBytesAndMarksTheCut) {
  struct Case {
    std::string Text;
    int Max;
    std::string Expected;
  };
  const std::vector<Case> cases = {
      {"short", 10, "short"},
      {"exactly10!", 10, "exactly10!"},
      {"eleven char", 10, "eleven ..."},
      {"abcdef", 3, "..."},
      {"abcdef", 2, "ab"},
      {"abcdef", 0, ""},
      {"abcdef", -1, ""},
      {"", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text + " / " + std::to_string(c.Max));
    EXPECT_EQ(truncate(c.Text, c.Max), c.Expected);
  }
}

TEST_F(OutputTest, BannerIsFiveRowsWithTheVersionAfterTheLast) {
  setColorsEnabled(false);
  CaptureStdout();
  printBanner("1.87");
  const std::string plain = GetCapturedStdout();
  std::vector<std::string> rows;
  size_t from = 0;
  // Splits on newlines; the banner ends with a blank line, so the sixth piece is empty.
  for (size_t at; (at = plain.find('\n', from)) != std::string::npos; from = at + 1) {
    rows.push_back(plain.substr(from, at - from));
  }
  ASSERT_EQ(rows.size(), 6u) << plain;
  EXPECT_EQ(rows[5], "");
  EXPECT_TRUE(rows[4].ends_with("  1.87")) << rows[4];
  for (int i = 0; i < 4; ++i) EXPECT_EQ(rows[i].find("1.87"), std::string::npos);
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);

  setColorsEnabled(true);
  CaptureStdout();
  printBanner("1.87");
  const std::string colored = GetCapturedStdout();
  EXPECT_TRUE(colored.starts_with("\x1b[36m" + rows[0] + "\n"));
  EXPECT_TRUE(colored.ends_with("\x1b[0m  1.87\n\n"));
}

// Each command is padded to the width of the longest one plus a blank, so the descriptions line
// up. With colour on, the command and the description are wrapped separately.
TEST_F(OutputTest, UsefulCommandsLineUp) {
  setColorsEnabled(false);
  CaptureStdout();
  printUsefulCommands();
  EXPECT_EQ(GetCapturedStdout(),
            "Useful commands:\n"
            "\n"
            "  mirelock start      Start the honeypot agent\n"
            "  mirelock stop       Stop the running agent\n"
            "  mirelock status     Show current status\n"
            "  mirelock ports list List monitored ports\n"
            "  mirelock help       Show all available commands\n"
            "\n");
  setColorsEnabled(true);
  CaptureStdout();
  printUsefulCommands();
  const std::string colored = GetCapturedStdout();
  EXPECT_TRUE(colored.starts_with("\x1b[1mUseful commands:\x1b[0m\n\n")) << colored;
  EXPECT_NE(
      colored.find("  \x1b[36mmirelock ports list\x1b[0m \x1b[2mList monitored ports\x1b[0m\n"),
      std::string::npos)
      << colored;
}

}  // namespace
}  // namespace mirelock::cli
