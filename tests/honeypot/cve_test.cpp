/*
 * Tests for `CVESignatures` and the signatures file format. Detection is case-insensitive and
 * follows set order. Empty patterns and patterns that do not compile are skipped without error.
 * Replacing the set while matching runs shows each match a whole set. Invalid UTF-8 is read one
 * character per byte. `MarshalSignaturesFile` and `UnmarshalSignaturesFile` round-trip a file and
 * reject malformed input.
 */
#include "honeypot/cve.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "honeypot/analysis.h"
#include "support/temp_dir.h"

namespace mirelock::honeypot {
namespace {

using namespace std::chrono_literals;

// Derives the name from the ID and fixes severity at "HIGH" and score at 7.5, so signatures differ
// only by ID and pattern. Comparisons through `==` still check every field.
attack::CVESignature sig(std::string id, std::string pattern) {
  const std::string name = "name of " + id;
  return attack::CVESignature{std::move(id), name, std::move(pattern), "HIGH", 7.5};
}

// Collects the CVE IDs in result order, so a whole expected order can be compared at once.
std::vector<std::string> ids(const std::vector<attack::CVESignature>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.CVEID);
  return out;
}

// Each test has a set of its own, as each engine has; a set starts empty.
class CVE : public ::testing::Test {
 protected:
  CVESignatures set_;
};

TEST_F(CVE, EmptySetMatchesNothing) {
  EXPECT_TRUE(set_.Detect("GET /${jndi:ldap://x} log4j").empty());
  EXPECT_TRUE(set_.Detect("").empty());
}

// "CVE-EMPTY" and "CVE-BAD" are dropped and "nomatch" fails to match. Results keep `Set` order:
// "CVE-1" matches "LOG4J" despite the case difference, and the `.*` in "CVE-2" spans the path up
// to ".sh".
TEST_F(CVE, MatchesCaseInsensitivelyInSetOrderSkippingBadPatterns) {
  set_.Set({sig("CVE-1", "log4j"), sig("CVE-EMPTY", ""), sig("CVE-BAD", "(unclosed"),
            sig("CVE-2", R"(/cgi-bin/.*\.sh)"), sig("CVE-3", "nomatch")});
  const auto found = set_.Detect("GET /cgi-bin/x.sh?q=LOG4J HTTP/1.1");
  EXPECT_EQ(ids(found), (std::vector<std::string>{"CVE-1", "CVE-2"}));
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found[0], sig("CVE-1", "log4j"));  // a full copy
  // Records carry the matches.
  const attack::Attack a =
      buildAttackRecord("192.0.2.1", 1234, 80, "", AcceptTime::Now(), "a Log4J b", set_);
  EXPECT_EQ(ids(a.CVEMatches), (std::vector<std::string>{"CVE-1"}));
}

// Installs replace the whole set while matches run: every match sees one set entire (all of
// its signatures match this payload), never a mix or a half-built one.
TEST_F(CVE, MatchingDuringInstallsSeesWholeSets) {
  // Builds `n` signatures that all share the pattern "payload", so every signature of an installed
  // set matches "a payload". The ID prefix (A or B) tells the two sets apart.
  auto set = [](char tag, int n) {
    std::vector<attack::CVESignature> list;
    for (int i = 0; i < n; ++i)
      list.push_back(sig(std::string(1, tag) + std::to_string(i), "payload"));
    return list;
  };
  const auto small = set('A', 3);
  const auto large = set('B', 200);
  set_.Set(small);
  std::atomic<bool> done{false};
  std::thread installer([&] {
    for (int i = 0; i < 50; ++i) set_.Set(i % 2 ? small : large);
    done = true;
  });
  int checked = 0;
  while (!done.load() || checked == 0) {
    const auto found = set_.Detect("a payload");
    // The size must be exactly 3 or 200, and the contents must equal the matching list in full. A
    // mix of the two sets or a partly built set fails either check.
    ASSERT_TRUE(found.size() == small.size() || found.size() == large.size()) << found.size();
    ASSERT_EQ(found, found.size() == small.size() ? small : large);
    ++checked;
  }
  installer.join();
}

// An invalid byte is one character: '.' matches the lone 0xff. An invalid byte also matches the
// pattern `\x{FFFD}`, as 0xfe does here, so such bytes are read as U+FFFD.
TEST_F(CVE, InvalidUTF8IsOneCharacterPerByte) {
  set_.Set({sig("CVE-DOT", "a.b"), sig("CVE-FFFD", "x\\x{FFFD}y")});
  EXPECT_EQ(ids(set_.Detect("a\xff"
                            "b")),
            (std::vector<std::string>{"CVE-DOT"}));
  EXPECT_EQ(ids(set_.Detect("x\xfey")), (std::vector<std::string>{"CVE-FFFD"}));
}

TEST(SignaturesFile, IndentedKeysInOrderAndBack) {
  // Sets the time zone to UTC so that `updated_at` is written with a "Z" suffix regardless of the
  // host; `tzset` makes the C library pick up the change.
  testing::ScopedEnv tz("TZ", "UTC0");
  tzset();
  // The 500 ms part shows that fractional seconds are written with trailing zeros dropped, giving
  // ".5".
  SignaturesFile f{{sig("CVE-1", "a"), sig("CVE-2", "b")}, core::Time(1768472430s + 500ms)};
  f.Signatures[1].CVSSScore = 10;  // whole: written without ".0"
  // Output uses two-space indentation and keeps each signature's keys in a fixed order, ending
  // with `updated_at`.
  const std::string text = MarshalSignaturesFile(f);
  EXPECT_EQ(text,
            "{\n  \"signatures\": [\n    {\n      \"cve_id\": \"CVE-1\",\n      \"name\": \"name "
            "of CVE-1\",\n      \"pattern\": \"a\",\n      \"severity\": \"HIGH\",\n      "
            "\"cvss_score\": 7.5\n    },\n    {\n      \"cve_id\": \"CVE-2\",\n      \"name\": "
            "\"name of CVE-2\",\n      \"pattern\": \"b\",\n      \"severity\": \"HIGH\",\n      "
            "\"cvss_score\": 10\n    }\n  ],\n  \"updated_at\": \"2026-01-15T10:20:30.5Z\"\n}");
  // The parsed file must equal the original in signatures and time. A wrongly typed `signatures`
  // field, a timestamp that does not parse, or truncated JSON each give an empty result.
  auto back = UnmarshalSignaturesFile(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Signatures, f.Signatures);
  EXPECT_EQ(back->UpdatedAt, f.UpdatedAt);
  EXPECT_FALSE(UnmarshalSignaturesFile(R"({"signatures": 5})"));
  EXPECT_FALSE(UnmarshalSignaturesFile(R"({"updated_at": "soon"})"));
  EXPECT_FALSE(UnmarshalSignaturesFile("{"));
}

}  // namespace
}  // namespace mirelock::honeypot
