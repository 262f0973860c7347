/*
 * Tests for the configuration module: where its files are placed, how Save writes the YAML record
 * and Load and Parse read it back, which malformed files are refused and with what text, how
 * SetValue edits one key, how LockForUpdate and LoadForUpdate guard edits, how the secret file is
 * kept, and how port profiles become port lists. ConfigTest gives each test a temporary config
 * directory and clears the platform URL variable, so paths and defaults are the same for every
 * test. Most file tests write raw bytes with writeFile, call Load, and compare the record or the
 * start of the error text.
 */
#include "config/config.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <set>

#include "attack/service.h"
#include "config/endpoints.h"
#include "mirelock/build_settings.h"
#include "platform/paths.h"
#include "support/temp_dir.h"

namespace mirelock::config {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempConfigDir;

// Creates the parent directories, so a test can write the config path before any Save has made the
// directory.
void writeFile(const std::filesystem::path& p, const std::string& data) {
  std::filesystem::create_directories(p.parent_path());
  // The stream is a temporary, so it is closed and flushed at the end of this statement, before
  // the test calls Load; a failed write is not reported here.
  std::ofstream(p, std::ios::binary) << data;
}

// Returns a marker text instead of stopping the test, so a failed read shows up as a mismatch in
// the expectation that uses it.
std::string readFile(const std::filesystem::path& p) {
  auto r = platform::ReadFile(p);
  return r ? *r : "<unreadable>";
}

// Keeps the permission and special bits and drops the file-type bits; a path that cannot be
// stat'ed gives 0, which equals no expected mode.
unsigned modeOf(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class ConfigTest : public ::testing::Test {
 protected:
  // While the fixture lives, ConfigDir() resolves to dir_.configDir(), as the first test checks.
  TempConfigDir dir_;
  // Unsets the platform URL variable, so Default().Cloud.APIURL is build::kAPIURL, which the
  // byte-for-byte test depends on.
  ScopedEnv platformURL_{std::string(kPlatformURLEnv), std::nullopt};
};

TEST_F(ConfigTest, PathsLiveUnderTheConfigDirectory) {
  const auto d = dir_.configDir();
  EXPECT_EQ(ConfigDir(), d);
  EXPECT_EQ(ConfigPath(), d / "config.yaml");
  EXPECT_EQ(SecretPath(), d / "secret");
  EXPECT_EQ(PidPath(), d / "mirelock.pid");
  EXPECT_EQ(DataDir(), d / "data");
  EXPECT_EQ(CVESignaturesPath(), d / "cve_signatures.json");
  EXPECT_EQ(ThreatFeedStatusPath(), d / "threat_feed_status.json");
}

// The override exists only inside the inner block; after it ends, the path is back under the
// fixture's directory, which shows the location is worked out anew on each call.
TEST_F(ConfigTest, PathsFollowTheEnvironmentOnEveryCall) {
  testing::TempDir other;
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", other.path().string());
    EXPECT_EQ(ConfigPath(), other.path() / "mirelock" / "config.yaml");
  }
  EXPECT_EQ(ConfigPath(), dir_.configDir() / "config.yaml");
}

TEST_F(ConfigTest, WithoutXDGOrHomeEveryPathIsRelative) {
  testing::TempDir cwd;
  const auto oldCwd = std::filesystem::current_path();
  // Moves into a temporary working directory so the relative paths checked below, and the file
  // Save creates, land inside it.
  std::filesystem::current_path(cwd.path());
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv home("HOME", std::nullopt);
    // With neither variable set, the config directory is the relative path "mirelock".
    EXPECT_EQ(ConfigPath(), std::filesystem::path("mirelock") / "config.yaml");
    EXPECT_EQ(SecretPath(), std::filesystem::path("mirelock") / "secret");
    ASSERT_TRUE(Save(Default()).has_value());
    EXPECT_TRUE(std::filesystem::exists(cwd.path() / "mirelock" / "config.yaml"));
  }
  // Restored after the inner block has restored HOME and XDG_CONFIG_HOME.
  std::filesystem::current_path(oldCwd);
}

TEST_F(ConfigTest, SavedDefaultFileByteForByte) {
  ASSERT_TRUE(Save(Default()).has_value());
  // The expected file uses four-space indentation, writes empty text as "" and empty lists as [],
  // and writes durations in hours, minutes and seconds; no receiver_url line is written for the
  // defaults, so api_url ends the file.
  const std::string expected = std::string(
                                   "hostname: \"\"\n"
                                   "ports:\n"
                                   "    profile: standard\n"
                                   "    custom: []\n"
                                   "    exclude: []\n"
                                   "tarpit:\n"
                                   "    enabled: true\n"
                                   "    delay: 3s\n"
                                   "    max_response_bytes: 1024\n"
                                   "ban:\n"
                                   "    duration: 24h0m0s\n"
                                   "    backend: \"\"\n"
                                   "logging:\n"
                                   "    level: info\n"
                                   "    file: \"\"\n"
                                   "cloud:\n"
                                   "    api_url: ") +
                               build::kAPIURL + "\n";
  EXPECT_EQ(readFile(ConfigPath()), expected);
  // The file is owner read and write only and the directory owner only.
  EXPECT_EQ(modeOf(ConfigPath()), 0600u);
  EXPECT_EQ(modeOf(ConfigDir()), 0700u);
}

TEST_F(ConfigTest, SavedListsAndReceiverURL) {
  Config c = Default();
  c.Ports.Custom = {8080, 9999};
  c.Ports.Exclude = {23};
  c.Cloud.ReceiverURL = "https://receiver.example.test";
  auto text = Marshal(c);
  ASSERT_TRUE(text.has_value());
  // Non-empty lists are written in block form, one item per line at eight spaces, unlike the []
  // written for empty lists.
  EXPECT_NE(text->find("    custom:\n        - 8080\n        - 9999\n    exclude:\n        - 23\n"
                       "tarpit:\n"),
            std::string::npos)
      << *text;
  EXPECT_TRUE(text->ends_with("    receiver_url: https://receiver.example.test\n")) << *text;
}

// The record holds values a careless writer could alter: a duplicate port, port 0 and 65535, a
// negative byte count and duration, a file name with a space, and a URL with a port, path and
// query.
TEST_F(ConfigTest, SaveThenLoadGivesTheSameRecord) {
  Config c;
  c.Hostname = "web-01";
  c.Ports = {"custom", {22, 22, 65535}, {0}};
  c.Tarpit = {true, 1500ms, -7};
  c.Ban = {-3s, "nftables"};
  c.Logging = {"debug", "/var/log/mirelock agent.log"};
  c.Cloud = {"http://127.0.0.1:8443/api", "wss://r.example.test:443/x?y=1"};
  ASSERT_TRUE(Save(c).has_value());
  auto loaded = Load();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  // operator== compares the whole record, so any field changed by the trip through the file fails
  // here.
  EXPECT_EQ(*loaded, c) << readFile(ConfigPath());

  // Durations of every size keep their value through the file.
  for (core::Duration d :
       std::vector<core::Duration>{core::Duration{1}, 1500ns, 250ms, 90s, 36h + 1ns}) {
    // The written form has to keep nanosecond precision at every size: 36h plus 1ns must come back
    // as that, not rounded to 36h.
    c.Tarpit.Delay = d;
    ASSERT_TRUE(Save(c).has_value());
    auto r = Load();
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->Tarpit.Delay, d) << readFile(ConfigPath());
  }
}

TEST_F(ConfigTest, TextThatLooksLikeOtherYAMLIsQuotedAndReadBack) {
  // Texts that plain YAML would read as a boolean, null, number, alias, anchor, tag, list, mapping
  // or comment, plus texts with surrounding spaces, escapes, control characters and raw non-ASCII
  // bytes.
  const std::vector<std::string> texts = {"true",
                                          "no",
                                          "null",
                                          "~",
                                          "123",
                                          "1.5",
                                          "0x1F",
                                          "-12",
                                          ".inf",
                                          " lead",
                                          "trail ",
                                          "a: b",
                                          "a #b",
                                          "#x",
                                          "- item",
                                          "[1]",
                                          "{a: 1}",
                                          "\"quoted\"",
                                          "it's",
                                          "back\\slash",
                                          "line\nbreak",
                                          "tab\tx",
                                          "bell\a",
                                          "ends:",
                                          "*alias",
                                          "&anchor",
                                          "!tag",
                                          "%d",
                                          "@x",
                                          "`x`",
                                          "|",
                                          ">",
                                          "café µs",
                                          "a\xff\xfe"
                                          "b",
                                          "nel\xc2\x85x",
                                          "ls\xe2\x80\xa8x",
                                          "C:\\Temp\\x",
                                          "?q"};
  // Each text goes into three text fields at once; a failed save or load stops the loop at the
  // text that caused it.
  for (const auto& t : texts) {
    Config c = Default();
    c.Hostname = t;
    c.Logging.File = t;
    c.Cloud.ReceiverURL = t;
    ASSERT_TRUE(Save(c).has_value());
    auto r = Load();
    ASSERT_TRUE(r.has_value()) << "text [" << t << "]: " << r.error().text();
    EXPECT_EQ(r->Hostname, t) << readFile(ConfigPath());
    EXPECT_EQ(r->Logging.File, t);
    EXPECT_EQ(r->Cloud.ReceiverURL, t);
  }
}

// Works on Marshal and Parse in memory, with no file; the fixed seed makes every run produce the
// same 5000 texts, so a failure can be reproduced.
TEST(ConfigTextTest, RandomTextsReadBackUnchanged) {
  // Mostly characters that are harmless alone but change the meaning of a plain scalar in
  // combination, sometimes any character that matters to YAML's plain or quoted forms.
  const std::string common = " :#-ab09.\"'";
  const std::string rare =
      std::string("?,[]{}&*!|>%@`~\\\t\n\r\x01\x7f/+=") + "\xc2\x85\xe2\x80\xa8\xff";
  std::mt19937 rng(20261215);
  for (int i = 0; i < 5000; i++) {
    // rng() % 10 gives lengths from 0 to 9, so the empty text is among them.
    std::string t(rng() % 10, ' ');
    for (char& ch : t) {
      // About one character in eight comes from the rare set, since most of those characters alone
      // force quoting and would hide the combinations among the common ones.
      const std::string& from = rng() % 8 == 0 ? rare : common;
      ch = from[rng() % from.size()];
    }
    Config c;
    c.Hostname = t;
    c.Ban.Backend = t;
    auto text = Marshal(c);
    ASSERT_TRUE(text.has_value());
    auto back = Parse(*text);
    // ASSERT stops at the first text that fails, and PrintToString shows its control characters
    // escaped.
    ASSERT_TRUE(back.has_value()) << ::testing::PrintToString(t) << ": " << back.error().text();
    ASSERT_EQ(back->Hostname, t) << *text;
    ASSERT_EQ(back->Ban.Backend, t) << *text;
  }
}

// An absent key keeps the value of a default-constructed Config, not the value from Default():
// tarpit stays disabled here although the default file enables it.
TEST_F(ConfigTest, AbsentKeysKeepZeroValues) {
  writeFile(ConfigPath(), "hostname: h\n");
  auto r = Load();
  ASSERT_TRUE(r.has_value()) << r.error().text();
  Config want;
  want.Hostname = "h";
  EXPECT_EQ(*r, want);
  EXPECT_FALSE(r->Tarpit.Enabled);
  EXPECT_EQ(r->Tarpit.Delay, 0s);
  EXPECT_EQ(r->Ban.Duration, 0s);
  EXPECT_EQ(r->Cloud.APIURL, "");
}

// Empty files, comment-only files and keys with empty or null values all give Config{}; unknown
// keys, at the top level or inside a known section, are skipped without error.
TEST_F(ConfigTest, EmptyAndNullValuesAndUnknownKeys) {
  struct Case {
    std::string Yaml;
    Config Want;
  };
  // The expected result of the last case: 0x10 is read as 16, profile is full, and every other
  // field keeps its zero value.
  Config partial;
  partial.Tarpit.MaxResponseBytes = 16;
  partial.Ports.Profile = "full";
  const std::vector<Case> cases = {
      {"", Config{}},
      {"# only a comment\n", Config{}},
      {"hostname:\nports:\ntarpit: ~\nban: null\n", Config{}},
      {"ports:\n    profile: full\n    custom: []\n    exclude:\n    extra: 1\n"
       "tarpit:\n    delay:\n    max_response_bytes: 0x10\n    colour: blue\n"
       "future_section:\n    nested: [1, 2]\nversion: 2\n",
       partial},
  };
  for (const auto& c : cases) {
    writeFile(ConfigPath(), c.Yaml);
    auto r = Load();
    ASSERT_TRUE(r.has_value()) << c.Yaml << ": " << r.error().text();
    EXPECT_EQ(*r, c.Want) << c.Yaml;
  }
}

// Accepted forms: a number where text belongs is taken as text, integers may carry '+' or use the
// 0o octal form (0o17 is 15), yes reads as true, quoted "0" is a zero delay although bare 0 is
// refused, 1h30m is 90 minutes, and two-space indentation and block lists are read.
TEST_F(ConfigTest, ValuesInEveryAcceptedForm) {
  writeFile(ConfigPath(),
            "hostname: 42\n"
            "ports:\n  profile: minimal\n  custom: [80, +443, 0o17]\n  exclude:\n  - 22\n"
            "tarpit:\n  enabled: yes\n  delay: \"0\"\n  max_response_bytes: -1\n"
            "ban:\n  duration: 1h30m\n  backend: 'none'\n"
            "logging:\n  level: \"warn\"\n  file: /tmp/m.log\n"
            "cloud:\n  api_url: http://127.0.0.1:1\n  receiver_url: \"\"\n");
  auto r = Load();
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->Hostname, "42");
  EXPECT_EQ(r->Ports.Profile, "minimal");
  EXPECT_EQ(r->Ports.Custom, (std::vector<int>{80, 443, 15}));
  EXPECT_EQ(r->Ports.Exclude, (std::vector<int>{22}));
  EXPECT_TRUE(r->Tarpit.Enabled);
  EXPECT_EQ(r->Tarpit.Delay, 0s);
  EXPECT_EQ(r->Tarpit.MaxResponseBytes, -1);
  EXPECT_EQ(r->Ban.Duration, 90min);
  EXPECT_EQ(r->Ban.Backend, "none");
  EXPECT_EQ(r->Logging.Level, "warn");
  EXPECT_EQ(r->Logging.File, "/tmp/m.log");
  EXPECT_EQ(r->Cloud.APIURL, "http://127.0.0.1:1");
  EXPECT_EQ(r->Cloud.ReceiverURL, "");
}

// Durations must be text with a unit, even zero; quoted values are not converted to booleans or
// integers; integers outside int range and duplicate keys are refused; syntax errors surface as
// yaml-cpp messages, and cut files get their own line-numbered messages.
TEST_F(ConfigTest, ParseErrors) {
  struct Case {
    std::string Yaml;
    std::string Cause;  // expected text after "failed to parse config: "
  };
  const std::vector<Case> cases = {
      {"tarpit:\n    delay: 5\n",
       "line 2: tarpit.delay: 5 is a bare number, not a duration (write it with a unit, such as "
       "5s)"},
      {"tarpit:\n    delay: 0\n", "line 2: tarpit.delay: 0 is a bare number"},
      {"ban:\n    duration: 1.5\n", "line 2: ban.duration: 1.5 is a bare number"},
      {"ban:\n    duration: 7d\n", "line 2: ban.duration: unknown unit \"d\" in duration \"7d\""},
      {"ban:\n    duration: \"5\"\n", "line 2: ban.duration: missing unit in duration \"5\""},
      {"ban:\n    duration: [1h]\n", "line 2: ban.duration: expected a duration"},
      {"tarpit:\n    enabled: maybe\n",
       "line 2: tarpit.enabled: cannot read \"maybe\" as true or false"},
      {"tarpit:\n    enabled: \"true\"\n", "line 2: tarpit.enabled: cannot read \"true\""},
      {"tarpit:\n    max_response_bytes: abc\n",
       "line 2: tarpit.max_response_bytes: cannot read \"abc\" as an integer"},
      {"tarpit:\n    max_response_bytes: \"1024\"\n",
       "line 2: tarpit.max_response_bytes: cannot read \"1024\""},
      {"tarpit:\n    max_response_bytes: 1.0\n", "line 2: tarpit.max_response_bytes: cannot"},
      {"tarpit:\n    max_response_bytes: 99999999999\n",
       "line 2: tarpit.max_response_bytes: cannot read \"99999999999\""},
      {"ports:\n    custom: 80\n", "line 2: ports.custom: expected a list of integers"},
      {"ports:\n    custom: [80, http]\n", "line 2: ports.custom: cannot read \"http\""},
      {"ports:\n    exclude: [[1]]\n", "line 2: ports.exclude: expected an integer"},
      {"hostname: [a, b]\n", "line 1: hostname: expected text"},
      {"cloud:\n    api_url: {a: 1}\n", "line 2: cloud.api_url: expected text"},
      {"tarpit: 5\n", "line 1: tarpit: expected a mapping"},
      {"- a\n- b\n", "line 1: expected a mapping of settings"},
      {"just text\n", "line 1: expected a mapping of settings"},
      {"hostname: a\nhostname: b\n", "line 2: mapping key \"hostname\" already defined"},
      {"ports:\n  profile: [\n", "yaml-cpp: error at line"},
      {"ports:\n  profile: a\n bad: 1\n", "yaml-cpp: error at line"},
      // Files cut short: a key without its ':' and quoted text left open at the end.
      {"tarpit:\n    enabled: true\n    max", "line 3: could not find expected ':' after \"max\""},
      {"hostname: h\nports\n", "line 2: could not find expected ':' after \"ports\""},
      {"cloud:\n    api_url: \"https://api.mir\n", "line 2: end of file inside a quoted scalar"},
      {"cloud:\n    api_url: \"a\\\"\n", "line 2: end of file inside a quoted scalar"},
      {"hostname: 'it''s\n", "line 1: end of file inside a quoted scalar"},
      {"\"hostn\n", "line 1: end of file inside a quoted scalar"},
      // A '?' that ends a text above a cut key makes it no explicit key.
      {"hostname: what?\nports\n", "line 2: could not find expected ':' after \"ports\""},
      {"hostname: h # why ?\nports\n", "line 2: could not find expected ':' after \"ports\""},
      {"logging: {level: info}\nports\n", "line 2: could not find expected ':' after \"ports\""},
  };
  const std::string prefix = "failed to parse config: ";
  // Cause is compared with starts_with, so a short Cause checks only the start of the message and
  // leaves the rest free.
  for (const auto& c : cases) {
    writeFile(ConfigPath(), c.Yaml);
    auto r = Load();
    ASSERT_FALSE(r.has_value()) << c.Yaml;
    EXPECT_TRUE(r.error().text().starts_with(prefix + c.Cause))
        << c.Yaml << "\ngot: " << r.error().text();
    // Every refusal also carries a cause, and LoadOrDefault falls back to Default() for the same
    // file.
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_EQ(LoadOrDefault(), Default()) << c.Yaml;
  }
}

// Aliases can make the document refer to itself or repeat one part many times; reading such a
// file ends with the record or an error, not with a stack overflow or a long wait.
TEST(ConfigTextTest, SelfReferringAndRepeatedAliasesAreRead) {
  // Only the first case places an alias where a setting is read, a mapping under hostname, which
  // is refused; the others put the self-reference under keys that are skipped.
  struct Case {
    std::string Yaml;
    bool OK;
  } cases[] = {
      {"hostname: &a {fil: *a}\n", false},  // a mapping where a text belongs
      {"extra: &a {self: *a, list: [*a, *a]}\nhostname: web\n", true},
      {"extra: &s [*s, [*s]]\n", true},
      {"logging: &l {level: info, file: x, again: *l}\n", true},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.Yaml);
    EXPECT_EQ(r.has_value(), c.OK) << c.Yaml << (r ? "" : ": " + r.error().text());
  }
  // a0 holds 4 items and each later anchor holds four aliases of the one before, so a39 fully
  // expanded would hold 4^40 items; Parse has to finish without expanding it.
  std::string laughs = "a0: &a0 [x, x, x, x]\n";
  for (int i = 1; i < 40; ++i) {
    laughs += fmt::format("a{}: &a{} [*a{}, *a{}, *a{}, *a{}]\n", i, i, i - 1, i - 1, i - 1, i - 1);
  }
  EXPECT_TRUE(Parse(laughs).has_value());
  // 150 nested lists pass the limit of 100 levels, and the error names the limit.
  const std::string deep = "extra: " + std::string(150, '[') + std::string(150, ']') + "\n";
  auto r = Parse(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text().find("nesting deeper than 100 levels"), std::string::npos)
      << r.error().text();
}

// A quoted key with a space before its colon, a doubled quote inside single quotes, an escaped
// quote, a flow mapping, and a plain value continued on a more-indented line, which folds into "a
// b".
TEST_F(ConfigTest, QuotedAndSpacedFormsStillParse) {
  // The checks that catch cut files leave these valid shapes alone.
  writeFile(ConfigPath(),
            "\"hostname\" : 'it''s'\nports:\n    profile: \"a\\\"b\"\n    custom: [1, 2]\n"
            "logging: {level: \"warn\", file: x}\ncloud:\n    api_url: a\n      b\n");
  auto cfg = Load();
  ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
  EXPECT_EQ(cfg->Hostname, "it's");
  EXPECT_EQ(cfg->Ports.Profile, "a\"b");
  EXPECT_EQ(cfg->Logging.Level, "warn");
  EXPECT_EQ(cfg->Cloud.APIURL, "a b");
}

// Keys that valid YAML writes without a ':' right after them: an entry of a flow mapping has no
// value, an explicit key has its ':' on the next line. start and config set read both.
TEST_F(ConfigTest, KeysWithoutAColonAfterThemInValidForms) {
  struct Case {
    std::string Yaml;
    std::string Hostname;
    std::string Profile;
  };
  const std::vector<Case> cases = {
      {"ports: {profile: custom, custom: [], extra}\n", "", "custom"},
      {"ports: {extra, profile: full}\nhostname: h\n", "h", "full"},
      {"ports: {\n    extra,\n    profile: full\n}\n", "", "full"},
      {"? hostname\n: h\n", "h", ""},
      {"?   hostname\n:   h\nports:\n    ? profile\n    : minimal\n", "h", "minimal"},
      {"?\n  hostname\n: h\n", "h", ""},
      {"hostname: h\n? extra\n", "h", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Yaml);
    writeFile(ConfigPath(), c.Yaml);
    auto r = Load();
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->Hostname, c.Hostname);
    EXPECT_EQ(r->Ports.Profile, c.Profile);
    // upd is destroyed at the end of each iteration, which releases the lock before the next
    // iteration takes it again.
    auto upd = LockForUpdate(core::Context());
    ASSERT_TRUE(upd.has_value()) << upd.error().text();
    EXPECT_EQ(upd->Value, *r);
  }
}

TEST_F(ConfigTest, EveryCutOfTheDefaultFileInsideALineIsRefused) {
  auto text = Marshal(Default());
  ASSERT_TRUE(text.has_value());
  // Tries every prefix of the default file shorter than the whole; for example a cut after "
  // enab" leaves a last line with no ':' and text in it, which Load has to refuse.
  for (size_t n = 1; n < text->size(); ++n) {
    // A cut at a line end leaves a shorter file that is valid YAML; a cut inside a value
    // ("3s" -> "3") may leave another valid value. Cuts inside keys are what must fail.
    const std::string cut = text->substr(0, n);
    // Start of the last, possibly partial, line: just past the final newline, or 0 if the cut
    // holds none.
    const size_t lineStart = cut.rfind('\n') == std::string::npos ? 0 : cut.rfind('\n') + 1;
    const std::string last = cut.substr(lineStart);
    // Skipped: a last line holding ':' may still be a valid key and value, and an all-space line
    // (or empty, right after a newline) leaves a valid shorter file.
    if (last.find(':') != std::string::npos || last.find_first_not_of(" ") == std::string::npos) {
      continue;
    }
    writeFile(ConfigPath(), cut);
    EXPECT_FALSE(Load().has_value()) << "accepted a file cut after " << n << " bytes:\n" << cut;
  }
}

TEST_F(ConfigTest, AFileThatNeverEndsIsRefused) {
  std::filesystem::create_directories(ConfigDir());
  // /dev/zero never reaches end of file, so the read has to stop at the size limit; LockForUpdate
  // goes through the same limit.
  std::filesystem::create_symlink("/dev/zero", ConfigPath());
  auto r = Load();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(),
            "failed to read config: read " + ConfigPath().string() + ": larger than 4194304 bytes");
  auto upd = LockForUpdate(core::Context());
  ASSERT_FALSE(upd.has_value());
  EXPECT_NE(upd.error().text().find("larger than"), std::string::npos) << upd.error().text();

  // Up to the limit is read.
  std::filesystem::remove(ConfigPath());
  // 12 bytes of hostname line plus kMaxConfigFileBytes - 12 bytes of comment make a file exactly
  // at the limit, which is still read.
  writeFile(ConfigPath(), "hostname: h\n" + std::string(kMaxConfigFileBytes - 12, '#'));
  auto atLimit = Load();
  ASSERT_TRUE(atLimit.has_value()) << atLimit.error().text();
  EXPECT_EQ(atLimit->Hostname, "h");
}

TEST_F(ConfigTest, SaveWritesThroughASymbolicLink) {
  testing::TempDir elsewhere;
  writeFile(elsewhere / "real.yaml", "hostname: old\n");
  std::filesystem::create_directories(ConfigDir());
  // ConfigPath is a link to a file outside the config directory.
  std::filesystem::create_symlink(elsewhere / "real.yaml", ConfigPath());
  Config cfg = Default();
  cfg.Hostname = "new";
  ASSERT_TRUE(Save(cfg).has_value());
  // Save keeps the link and writes into its target; the 14 bytes compared are "hostname: new\n".
  EXPECT_TRUE(std::filesystem::is_symlink(ConfigPath()));
  EXPECT_EQ(Load()->Hostname, "new");
  EXPECT_EQ(readFile(elsewhere / "real.yaml").substr(0, 14), "hostname: new\n");
}

// Keys match in any case but boolean values do not (TRUE is refused); the log level is lowered to
// "warn"; an integer may have leading spaces and a sign and ends at the first non-digit, while
// 2147483648, one past int range, is refused; ban.backend cannot be set this way.
TEST(SetValueTest, KeysAndValues) {
  struct Case {
    std::string Key, Value;
    std::string Error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"tarpit.enabled", "false", ""},
      {"TARPIT.Enabled", "false", ""},
      {"tarpit.enabled", "TRUE", "invalid value for tarpit.enabled: TRUE (use true/false)"},
      {"tarpit.delay", "5s", ""},
      {"tarpit.delay", "5", "invalid duration: 5"},
      {"tarpit.max_response_bytes", " +12abc", ""},
      {"tarpit.max_response_bytes", "x1", "invalid number: x1"},
      {"tarpit.max_response_bytes", "2147483648", "invalid number: 2147483648"},
      {"ban.duration", "48h", ""},
      {"ban.duration", "7d", "invalid duration: 7d"},
      {"logging.level", "WARN", ""},
      {"logging.level", "verbose", "invalid log level: verbose (use debug/info/warn/error)"},
      {"logging.file", "/var/log/m.log", ""},
      {"ban.backend", "none", "unknown config key: ban.backend"},
  };
  for (const auto& c : cases) {
    Config cfg = Default();
    const Config before = cfg;
    auto st = SetValue(cfg, c.Key, c.Value);
    if (c.Error.empty()) {
      EXPECT_TRUE(st.has_value()) << c.Key << "=" << c.Value << ": " << st.error().text();
      // Each accepted case differs from Default(), so an accepted value must change the record.
      EXPECT_NE(cfg, before) << c.Key << "=" << c.Value;
    } else {
      ASSERT_FALSE(st.has_value()) << c.Key << "=" << c.Value;
      EXPECT_EQ(st.error().text(), c.Error);
      EXPECT_EQ(cfg, before) << "a refused value changed the record";
    }
  }
  // A zero record, so 12 and "warn" are checked apart from the defaults.
  Config cfg;
  ASSERT_TRUE(SetValue(cfg, "tarpit.max_response_bytes", " +12abc").has_value());
  EXPECT_EQ(cfg.Tarpit.MaxResponseBytes, 12);
  ASSERT_TRUE(SetValue(cfg, "logging.level", "WARN").has_value());
  EXPECT_EQ(cfg.Logging.Level, "warn");
}

TEST_F(ConfigTest, LockForUpdateHoldsTheFileLock) {
  // With no file yet, the locked record holds the defaults, and the lock file is created anyway.
  auto first = LockForUpdate(core::Context());
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ(first->Value, Default());
  EXPECT_TRUE(std::filesystem::exists(ConfigLockPath()));
  // The second caller waits for the lock until its 50ms deadline, and the error keeps
  // ErrDeadlineExceeded as its cause.
  auto second = LockForUpdate(core::Context().WithTimeout(50ms));
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().text().starts_with("failed to lock config: "))
      << second.error().text();
  EXPECT_TRUE(core::Is(second.error(), core::ErrDeadlineExceeded));
  first->Value.Hostname = "h";
  // Save succeeds while the lock is held, so it does not wait for that lock.
  ASSERT_TRUE(Save(first->Value).has_value());
  // Replacing the result destroys the held LockedConfig, which releases the lock for the third
  // caller.
  first = core::Result<LockedConfig>(core::Fail("released"));
  auto third = LockForUpdate(core::Context().WithTimeout(5s));
  ASSERT_TRUE(third.has_value()) << third.error().text();
  EXPECT_EQ(third->Value.Hostname, "h");

  // A damaged file is refused under the lock, naming the way out.
  writeFile(ConfigPath(), "tarpit:\n    delay: 5\n");
  // Released first, so the refusal below comes from the damaged file and not from a held lock.
  third = core::Result<LockedConfig>(core::Fail("released"));
  auto refused = LockForUpdate(core::Context());
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().text().starts_with(
      "refusing to overwrite " + ConfigPath().string() +
      " (fix the file or run 'mirelock config reset'): failed to parse config: line 2"))
      << refused.error().text();
}

// A missing file is an error for Load, while LoadOrDefault returns the defaults and writes
// nothing.
TEST_F(ConfigTest, MissingAndUnreadableFiles) {
  auto missing = Load();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "config file not found: " + ConfigPath().string());
  EXPECT_EQ(LoadOrDefault(), Default());
  EXPECT_FALSE(std::filesystem::exists(ConfigPath())) << "LoadOrDefault must write nothing";

  // A directory where the file should be cannot be read.
  std::filesystem::create_directories(ConfigPath());
  auto unreadable = Load();
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().text(),
            "failed to read config: read " + ConfigPath().string() + ": Is a directory");
  EXPECT_EQ(LoadOrDefault(), Default());

  auto save = Save(Default());
  ASSERT_FALSE(save.has_value());
  EXPECT_TRUE(save.error().text().starts_with("failed to write config: ")) << save.error().text();
}

TEST_F(ConfigTest, SaveReportsADirectoryThatCannotBeCreated) {
  // A regular file where XDG_CONFIG_HOME points, so the config directory cannot be created under
  // it.
  writeFile(dir_.root() / "blocker", "x");
  ScopedEnv xdg("XDG_CONFIG_HOME", (dir_.root() / "blocker").string());
  auto st = Save(Default());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().text().starts_with("failed to create config directory: mkdir "))
      << st.error().text();
}

TEST_F(ConfigTest, SaveReplacesTheWholeFileOwnerOnly) {
  // An old file larger than the new text, with a wider mode than Save uses.
  writeFile(ConfigPath(), std::string(10000, '#') + "\n");
  ::chmod(ConfigPath().c_str(), 0644);
  ASSERT_TRUE(Save(Default()).has_value());
  EXPECT_EQ(Load(), Default());
  // The mode is narrowed to 0600 and the directory holds only the config file, so the write leaves
  // no temporary file behind.
  EXPECT_EQ(modeOf(ConfigPath()), 0600u);
  // No temporary file is left beside it.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(ConfigDir())) {
    entries++;
  }
  EXPECT_EQ(entries, 1);
}

// No file gives the defaults and writes nothing; a file that parses gives its own values, with
// zero values for absent keys, so tarpit stays disabled; a file that fails to parse gives the
// parse error and is left byte for byte.
TEST_F(ConfigTest, LoadForUpdateRefusesAFileThatDoesNotParse) {
  // No file: the defaults, nothing written.
  auto fresh = LoadForUpdate();
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(*fresh, Default());
  EXPECT_FALSE(std::filesystem::exists(ConfigPath()));

  // A file that parses: its content, not the defaults.
  writeFile(ConfigPath(), "cloud:\n    api_url: https://onprem.example.test\n");
  auto existing = LoadForUpdate();
  ASSERT_TRUE(existing.has_value());
  EXPECT_EQ(existing->Cloud.APIURL, "https://onprem.example.test");
  EXPECT_FALSE(existing->Tarpit.Enabled);

  // A damaged file: the parse problem, and the file stays as it was.
  const std::string damaged =
      "cloud:\n    api_url: https://onprem.example.test\ntarpit:\n    delay: 5\n";
  writeFile(ConfigPath(), damaged);
  auto refused = LoadForUpdate();
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().text().starts_with("failed to parse config: line 4: tarpit.delay"))
      << refused.error().text();
  EXPECT_EQ(readFile(ConfigPath()), damaged);
}

// The override's trailing slash is dropped from the default API URL.
TEST_F(ConfigTest, DefaultAPIURLFollowsThePlatformOverride) {
  EXPECT_EQ(Default().Cloud.APIURL, build::kAPIURL);
  ScopedEnv base(std::string(kPlatformURLEnv), "http://127.0.0.1:18443/");
  EXPECT_EQ(Default().Cloud.APIURL, "http://127.0.0.1:18443");
}

// ---- Secret file -------------------------------------------------------------------------

TEST_F(ConfigTest, SecretIsKeptExactlyAndOwnerOnly) {
  // Before any save, IsInitialized is false and LoadSecret names the init command.
  EXPECT_FALSE(IsInitialized());
  auto missing = LoadSecret();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "not initialized: run 'mirelock init --token <TOKEN>'");

  // Secrets come back byte for byte: trailing newline, carriage return, surrounding spaces and an
  // embedded NUL (the length 3 keeps it in the string).
  for (const std::string& secret :
       std::vector<std::string>{"s3cr3t\n", " padded \r\n", "", std::string("a\0b", 3)}) {
    ASSERT_TRUE(SaveSecret(secret).has_value());
    auto r = LoadSecret();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, secret);
    EXPECT_TRUE(IsInitialized());
  }
  EXPECT_EQ(modeOf(SecretPath()), 0600u);
  EXPECT_EQ(modeOf(ConfigDir()), 0700u);
}

// A secret written elsewhere with mode 0644 is read as is; SaveSecret then narrows the mode to
// 0600.
TEST_F(ConfigTest, SecretFileWrittenBySomeoneElseIsReturnedUnchanged) {
  writeFile(SecretPath(), "token-from-elsewhere\n");
  ::chmod(SecretPath().c_str(), 0644);
  EXPECT_EQ(LoadSecret(), std::string("token-from-elsewhere\n"));
  // Saving over it narrows the mode again.
  ASSERT_TRUE(SaveSecret("new").has_value());
  EXPECT_EQ(modeOf(SecretPath()), 0600u);
}

TEST_F(ConfigTest, SecureFileErrors) {
  // A directory at the secret path: the read fails and IsInitialized reports false.
  std::filesystem::create_directories(SecretPath());
  const std::string p = SecretPath().string();
  auto r = LoadSecret();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "failed to read " + p + ": read " + p + ": Is a directory");
  EXPECT_FALSE(IsInitialized());

  auto w = SaveSecret("x");
  ASSERT_FALSE(w.has_value());
  // SaveSecret writes beside the path and renames over it, so with a directory there the failure
  // comes from the rename.
  EXPECT_TRUE(w.error().text().starts_with("failed to write " + p + ": rename " + p + ": "))
      << w.error().text();

  // A missing file gives exactly the message the caller passed.
  auto custom = loadSecureFile(ConfigDir() / "absent", "nothing here");
  ASSERT_FALSE(custom.has_value());
  EXPECT_EQ(custom.error().text(), "nothing here");

  writeFile(dir_.root() / "blocker", "x");
  ScopedEnv xdg("XDG_CONFIG_HOME", (dir_.root() / "blocker").string());
  auto noDir = SaveSecret("x");
  ASSERT_FALSE(noDir.has_value());
  EXPECT_TRUE(noDir.error().text().starts_with("failed to create config directory: "))
      << noDir.error().text();
}

// Missing parents a and b are created, and a second call on an existing directory succeeds too.
TEST_F(ConfigTest, EnsureConfigDirCreatesParents) {
  ScopedEnv xdg("XDG_CONFIG_HOME", (dir_.root() / "a" / "b").string());
  ASSERT_TRUE(EnsureConfigDir().has_value());
  ASSERT_TRUE(EnsureConfigDir().has_value());
  EXPECT_EQ(modeOf(dir_.root() / "a" / "b" / "mirelock"), 0700u);
}

// ---- Port profiles -----------------------------------------------------------------------

TEST(PortProfileTest, ListsAndCounts) {
  // Only the exact names minimal (10 ports), standard (30) and full (91) select their lists; any
  // other text, including custom, empty, a different case or a trailing space, gets the standard
  // list.
  struct Case {
    std::string Profile;
    size_t Count;
    int First;
    int Last;
  };
  const std::vector<Case> cases = {
      {"minimal", 10, 22, 27017}, {"standard", 30, 21, 50070}, {"full", 91, 21, 61616},
      {"custom", 30, 21, 50070},  {"", 30, 21, 50070},         {"Full", 30, 21, 50070},
      {"MINIMAL", 30, 21, 50070}, {"full ", 30, 21, 50070},    {"bogus", 30, 21, 50070},
  };
  for (const auto& c : cases) {
    const auto ports = GetPortsForProfile(c.Profile);
    ASSERT_EQ(ports.size(), c.Count) << "[" << c.Profile << "]";
    EXPECT_EQ(GetProfilePortCount(c.Profile), static_cast<int>(c.Count)) << c.Profile;
    EXPECT_EQ(ports.front(), c.First) << c.Profile;
    EXPECT_EQ(ports.back(), c.Last) << c.Profile;
  }
}

// The full list is ascending with no duplicates and contains every port of the two smaller
// profiles.
TEST(PortProfileTest, FullListIsAscendingAndHoldsTheSmallerProfiles) {
  EXPECT_TRUE(std::is_sorted(FullPorts.begin(), FullPorts.end()));
  const std::set<int> full(FullPorts.begin(), FullPorts.end());
  EXPECT_EQ(full.size(), FullPorts.size());
  for (int p : StandardPorts) EXPECT_TRUE(full.contains(p)) << p;
  for (int p : MinimalPorts) EXPECT_TRUE(full.contains(p)) << p;
}

// The "full" profile is the service table's ports, one for one: a port added to one and not the
// other would open a port recorded as "tcp-<port>", or name a service the profile never opens.
TEST(PortProfileTest, FullListIsTheServiceTable) {
  // The same ports in the same order as the service table, and none gets the "tcp-<port>" fallback
  // name.
  const std::vector<int> full(FullPorts.begin(), FullPorts.end());
  EXPECT_EQ(full, attack::ServiceNamePorts());
  for (int p : FullPorts) EXPECT_NE(attack::GetServiceName(p), fmt::format("tcp-{}", p)) << p;
  EXPECT_EQ(GetPortsForProfile("full"), full);
}

// For a named profile, exclusions remove ports from both the profile list and the custom ports,
// which are appended after it without removing duplicates; for the custom profile the custom list
// is returned as given, duplicates and excluded ports included.
TEST(PortProfileTest, Resolution) {
  struct Case {
    PortsConfig Ports;
    std::vector<int> Want;
  };
  std::vector<int> standardWithout23;
  for (int p : StandardPorts) {
    if (p != 23) standardWithout23.push_back(p);
  }
  auto withExtra = standardWithout23;
  withExtra.insert(withExtra.end(), {8080, 9999});
  // In the minimal case nine of its ten ports are excluded, leaving 23; of the custom ports 22 is
  // excluded and 1 is kept.
  const std::vector<Case> cases = {
      // 29 standard ports, then 8080 again and 9999: 31 entries, 8080 twice.
      {{"standard", {8080, 9999}, {23}}, withExtra},
      {{"custom", {22}, {22}}, {22}},
      {{"custom", {80, 80, 23}, {80}}, {80, 80, 23}},
      {{"custom", {}, {}}, {}},
      {{"minimal", {22, 1}, {22, 80, 443, 3306, 3389, 5432, 6379, 8080, 27017}}, {23, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResolvePorts(c.Ports), c.Want) << c.Ports.Profile;
  }
  EXPECT_EQ(ResolvePorts(cases[0].Ports).size(), 31u);
  // Every occurrence of an excluded port is removed and the rest keep their order.
  EXPECT_EQ(filterPorts({1, 2, 1, 3}, {1}), (std::vector<int>{2, 3}));
}

}  // namespace
}  // namespace mirelock::config
