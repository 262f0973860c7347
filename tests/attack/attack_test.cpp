/*
 * Tests the JSON encoding of Attack both ways, plus UUID generation. Output must keep a fixed key
 * order, omit empty optional fields, replace invalid UTF-8 per byte, write floats in shortest
 * round-trip form, and allow embedding after a caller's keys. UnmarshalAttack must reverse it
 * exactly and reject wrong types without converting them. fullRecord sets every field, so key
 * order and round trip cover all 18 keys.
 */
#include "attack/attack.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "attack/attack_json.h"
#include "support/temp_dir.h"

namespace mirelock::attack {
namespace {

using namespace std::chrono_literals;

// 2026-01-15 10:20:30.123456789 UTC.
core::Time fixedTime() { return core::Time(1768472430s + 123456789ns); }

// Every field gets a non-default value, so a field dropped by marshalling or unmarshalling shows
// up in RoundTrip.
Attack fullRecord() {
  Attack a;
  a.ID = "0f8fad5b-d9cb-469f-a165-70867728950e";
  a.Timestamp = fixedTime();
  a.SourceIP = "2001:db8::7";
  a.SourcePort = 40123;
  a.TargetPort = 21;
  a.Service = "ftp";
  a.AttackType = "bruteforce";
  a.PayloadHex = "55";
  a.PayloadASCII = "U";
  a.PayloadSize = 1;
  a.Credentials = Credentials{"root", "toor"};
  a.Commands = {"ls -la"};
  a.Exploits = {"Log4Shell"};
  a.BannerSent = "220 vsFTPd 3.0.5 ready...\r\n";
  a.CVEMatches = {CVESignature{"CVE-2021-44228", "Log4Shell", "jndi", "CRITICAL", 10}};
  a.Duration = 0.1;
  a.WasBanned = true;
  a.IsTest = true;
  return a;
}

TEST(AttackJSON, KeysInOrderWithLocalTimeAndShortestFloat) {
  // A POSIX TZ one hour east of UTC in winter, applied by tzset: 10:20:30 UTC is written as
  // 11:20:30+01:00, keeping all nine fraction digits.
  testing::ScopedEnv tz("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
  tzset();
  EXPECT_EQ(MarshalAttack(fullRecord()),
            R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
            R"("timestamp":"2026-01-15T11:20:30.123456789+01:00","source_ip":"2001:db8::7",)"
            R"("source_port":40123,"target_port":21,"service":"ftp","attack_type":"bruteforce",)"
            R"("payload_hex":"55","payload_ascii":"U","payload_size":1,)"
            R"("credentials":{"username":"root","password":"toor"},"commands":["ls -la"],)"
            R"("exploits":["Log4Shell"],"banner_sent":"220 vsFTPd 3.0.5 ready...\r\n",)"
            R"("cve_matches":[{"cve_id":"CVE-2021-44228","name":"Log4Shell","pattern":"jndi",)"
            R"("severity":"CRITICAL","cvss_score":10}],"duration":0.1,"was_banned":true,)"
            R"("is_test":true})");
}

// Only id, timestamp, source_ip, target_port, service and was_banned survive when empty;
// was_banned is kept even when false.
TEST(AttackJSON, EmptyFieldsAreOmittedAndRequiredOnesKept) {
  Attack a;
  a.ID = "id";
  a.Timestamp = fixedTime();
  a.SourceIP = "192.0.2.1";
  a.TargetPort = 3306;
  a.Service = "mysql";
  a.WasBanned = false;
  const auto j = nlohmann::json::parse(MarshalAttack(a));
  std::set<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.insert(k);
  EXPECT_EQ(keys, (std::set<std::string>{"id", "timestamp", "source_ip", "target_port", "service",
                                         "was_banned"}));
  EXPECT_EQ(j["was_banned"], false);
}

// Credentials that are set but empty become {} rather than being omitted; within credentials an
// empty username is itself omitted.
TEST(AttackJSON, PresentButEmptyCredentialsAreAnEmptyObject) {
  Attack a;
  a.Credentials = Credentials{};
  EXPECT_EQ(nlohmann::json::parse(MarshalAttack(a))["credentials"], nlohmann::json::object());
  EXPECT_EQ(MarshalCredentials(Credentials{"", "pw"}), R"({"password":"pw"})");
}

TEST(AttackJSON, InvalidUTF8BecomesReplacementCharacterPerByte) {
  Attack a;
  // One replacement character per invalid byte: the cut-off two-byte sequence gives two, and the
  // three-byte encoded surrogate gives three.
  a.Credentials = Credentials{"ro\xffot", "\xe2\x82"};    // a stray byte; a cut-off sequence
  a.Commands = {"echo h\xc3\xa9llo", "ls \xed\xa0\x80"};  // valid é; an encoded surrogate
  const std::string text = MarshalAttack(a);
  const auto j = nlohmann::json::parse(text);  // the output itself is valid UTF-8
  EXPECT_EQ(j["credentials"]["username"], "ro\uFFFDot");
  EXPECT_EQ(j["credentials"]["password"], "\uFFFD\uFFFD");
  EXPECT_EQ(j["commands"][0], "echo h\u00e9llo");
  EXPECT_EQ(j["commands"][1], "ls \uFFFD\uFFFD\uFFFD");
  // Not escaped for HTML: the platform reads the text as it stands.
  a.Commands = {"<a&b>"};
  EXPECT_NE(MarshalAttack(a).find(R"(["<a&b>"])"), std::string::npos);
}

TEST(AttackJSON, FloatsAreShortestRoundTrip) {
  struct Case {
    double Value;
    std::string Text;
  };
  // The switch to exponent form: 123456789012345 (15 digits) stays plain while 1e15 becomes
  // "1e+15"; exponents have at least two digits, as in "1e-07".
  const Case cases[] = {
      {0.1, "0.1"},
      {1.5, "1.5"},
      {3.0000000010000001, "3.000000001"},
      {1e-7, "1e-07"},
      {12345.678901234, "12345.678901234"},
      // Whole values carry no ".0".
      {10, "10"},
      {3, "3"},
      {-2, "-2"},
      {123456789012345, "123456789012345"},
      {1e15, "1e+15"},
      {1e300, "1e+300"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    Attack a;
    a.Duration = c.Value;
    a.CVEMatches = {CVESignature{"CVE-1", "n", "p", "LOW", c.Value}};
    const std::string text = MarshalAttack(a);
    // Each match includes the delimiter that follows, so the number must end exactly there and
    // cannot be a prefix of a longer one.
    EXPECT_NE(text.find(R"("cvss_score":)" + c.Text + "}"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("duration":)" + c.Text + ","), std::string::npos) << text;
    auto back = UnmarshalAttack(text);
    ASSERT_TRUE(back) << text;
    // Exact equality: the shortest text must parse back to the same double.
    EXPECT_EQ(back->Duration, c.Value) << text;
    EXPECT_EQ(back->CVEMatches.at(0).CVSSScore, c.Value) << text;
  }
}

TEST(AttackJSON, RoundTrip) {
  const Attack a = fullRecord();
  auto back = UnmarshalAttack(MarshalAttack(a));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, a);
}

TEST(AttackJSON, EmbeddingPutsCallerKeysFirst) {
  nlohmann::ordered_json msg;
  msg["agent_id"] = "agent-1";
  AppendAttackJSON(fullRecord(), msg);
  EXPECT_EQ(msg.begin().key(), "agent_id");
  EXPECT_EQ(std::next(msg.begin()).key(), "id");
  // 19 is the caller's agent_id plus the 18 keys of the fully set record.
  EXPECT_EQ(msg.size(), 19u);
}

TEST(AttackJSON, MalformedInputIsAnError) {
  EXPECT_FALSE(UnmarshalAttack("not json"));
  EXPECT_FALSE(UnmarshalAttack("[]"));
  EXPECT_FALSE(UnmarshalAttack(R"({"source_port":"x"})"));
  // Numbers are not converted: out of int range, a fraction, a boolean.
  EXPECT_FALSE(UnmarshalAttack(R"({"source_port":1e10})"));
  // One past the 32-bit unsigned range; the value is rejected, not wrapped or truncated.
  EXPECT_FALSE(UnmarshalAttack(R"({"payload_size":4294967296})"));
  EXPECT_FALSE(UnmarshalAttack(R"({"target_port":22.5})"));
  EXPECT_FALSE(UnmarshalAttack(R"({"duration":true})"));
  EXPECT_FALSE(UnmarshalAttack(R"({"timestamp":"yesterday"})"));
  EXPECT_FALSE(UnmarshalStringList(R"([1,2])"));
  auto list = UnmarshalStringList(R"(["a","b"])");
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<std::string>{"a", "b"}));
}

TEST(UUID, VersionFourLowerCaseAndDistinct) {
  // Version nibble 4 and variant nibble 8, 9, a or b, all lower case.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = NewUUID();
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  // Any repeat among the 1000 IDs would shrink the set.
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace mirelock::attack
