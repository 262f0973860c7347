/*
 * Exercises the ban cache, a map from address to reason and timestamps read against an injected
 * manual clock, optionally backed by bans.json in a data directory. An entry counts as active only
 * before its expiry, while SweepOnce removes expired entries and saves when something changed.
 * Loading keeps only active, well-formed entries under canonical address keys. Unbans recorded by
 * RecordUnban go to a separate owner-only file, which the next sweep or start applies and then
 * removes, so a running cache does not write lifted bans back.
 */
#include "ban/cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/log.h"
#include "fake_backend.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace mirelock::ban {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;
namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, which the find checks treat as not
// containing the address.
std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Only the permission bits are compared; stat's return value is not checked, and the struct starts
// zeroed.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

class CacheTest : public ::testing::Test {
 protected:
  // An empty dir means the cache has no file, so nothing is loaded or saved. These tests drive
  // sweeps themselves with SweepOnce.
  std::unique_ptr<Cache> make(const std::string& dir) {
    return Cache::NewCacheWithPath(dir, Cache::Options{&clock_, 1h});
  }
  ManualClock clock_;
  mirelock::testing::TempDir tmp_;
};

// Re-adding an address replaces the whole entry, with the times taken from the current clock.
// Added at t+10min for 2h, the entry gets ExpiresAt t+10min+2h, not the first expiry.
TEST_F(CacheTest, AddReplaceRemoveAndCount) {
  auto c = make("");
  EXPECT_EQ(c->filePath(), "");
  c->AddWithReason("198.51.100.1", 1h, "first");
  c->AddWithReason("198.51.100.2", 1h, "x");
  EXPECT_EQ(c->Count(), 2);
  clock_.Advance(10min);
  c->AddWithReason("198.51.100.1", 2h, "second");  // replaces; count unchanged
  EXPECT_EQ(c->Count(), 2);
  auto e = c->GetEntry("198.51.100.1");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Reason, "second");
  EXPECT_EQ(e->BannedAt, clock_());
  EXPECT_EQ(e->ExpiresAt, clock_() + 2h);
  c->Remove("198.51.100.9");  // absent: nothing changes
  EXPECT_EQ(c->Count(), 2);
  c->Remove("198.51.100.2");
  EXPECT_EQ(c->Count(), 1);
  EXPECT_FALSE(c->IsBanned("198.51.100.2"));
}

// Expiry is exclusive: once now equals ExpiresAt, the entry is gone from IsBanned, GetEntry and
// List, yet Count still sees the map until a sweep removes it.
TEST_F(CacheTest, ExpiredEntriesAreAbsentAtOnceAndSweptLater) {
  auto c = make("");
  c->AddWithReason("203.0.113.1", 1min, "short");
  c->AddWithReason("203.0.113.2", 1h, "long");
  clock_.Advance(1min);  // ExpiresAt == now: no longer active
  EXPECT_FALSE(c->IsBanned("203.0.113.1"));
  EXPECT_FALSE(c->GetEntry("203.0.113.1").has_value());
  ASSERT_EQ(c->List().size(), 1u);
  EXPECT_EQ(c->List()[0].IP, "203.0.113.2");
  EXPECT_EQ(c->Count(), 2);  // still in the map until the sweep
  // One more nanosecond before sweeping means the test does not depend on how the sweep treats
  // ExpiresAt equal to now.
  clock_.Advance(1ns);
  c->SweepOnce();
  EXPECT_EQ(c->Count(), 1);
}

// Save creates the missing directory and its parent as 0700, writes bans.json as 0600 and leaves
// no bans.json.tmp behind. It writes only active entries, so the 1min entry, expired by the 2min
// mark, is left out.
TEST_F(CacheTest, SaveWritesActiveEntriesOwnerOnly) {
  const fs::path dataDir = tmp_ / "home" / "data";  // missing, with its parent: both 0700
  auto c = make(dataDir.string());
  EXPECT_EQ(c->filePath(), (dataDir / "bans.json").string());
  // A reason that is not UTF-8 is written with U+FFFD instead of failing the save.
  c->AddWithReason("198.51.100.7", 1h, "honeypot \xff");
  c->AddWithReason("198.51.100.8", 1min, "soon gone");
  clock_.Advance(2min);
  ASSERT_TRUE(c->Save());
  EXPECT_EQ(modeOf(tmp_ / "home"), 0700u);
  EXPECT_EQ(modeOf(dataDir), 0700u);
  EXPECT_EQ(modeOf(dataDir / "bans.json"), 0600u);
  EXPECT_FALSE(fs::exists(dataDir / "bans.json.tmp"));
  const std::string text = readFile(dataDir / "bans.json");
  const auto doc = nlohmann::json::parse(text);
  ASSERT_EQ(doc.size(), 1u);
  EXPECT_EQ(doc[0]["ip"], "198.51.100.7");
  // The three bytes are the UTF-8 form of U+FFFD, standing in for the lone 0xff byte.
  EXPECT_EQ(doc[0]["reason"], "honeypot \xef\xbf\xbd");
  // Pretty-printed with two spaces, keys in record order.
  EXPECT_EQ(text.substr(0, 16), "[\n  {\n    \"ip\": ");
  EXPECT_LT(text.find("\"reason\""), text.find("\"banned_at\""));
  EXPECT_LT(text.find("\"banned_at\""), text.find("\"expires_at\""));
}

// The file is written before the cache is built, so the constructor loads it. The expired entry is
// dropped at load, leaving a count of 1.
TEST_F(CacheTest, LoadKeepsOnlyActiveEntries) {
  const fs::path dir = tmp_.path();
  const core::Time now = clock_();
  const std::vector<BanEntry> entries = {
      {"198.51.100.1", "old", now - 2h, now - 1h},
      {"198.51.100.2", "active", now - 1h, now + 1h},
  };
  std::ofstream(dir / "bans.json") << EncodeBanEntries(entries);
  auto c = make(dir.string());
  EXPECT_EQ(c->Count(), 1);
  EXPECT_FALSE(c->IsBanned("198.51.100.1"));
  auto e = c->GetEntry("198.51.100.2");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Reason, "active");
  EXPECT_EQ(e->ExpiresAt, now + 1h);  // nanoseconds survive the round trip
}

TEST_F(CacheTest, UnreadableOrMalformedFileStartsEmpty) {
  // Malformed JSON, a top-level object, an entry without its times and an empty file must each
  // start the cache empty rather than fail its construction.
  for (const char* content : {"not json", "{\"ip\": \"x\"}", "[{\"ip\": \"1.2.3.4\"}]", ""}) {
    SCOPED_TRACE(content);
    // The default open mode truncates, so each case replaces the previous content.
    std::ofstream(tmp_ / "bans.json") << content;
    auto c = make(tmp_.path().string());
    EXPECT_EQ(c->Count(), 0);
  }
  fs::remove(tmp_ / "bans.json");
  // A missing file also starts empty.
  EXPECT_EQ(make(tmp_.path().string())->Count(), 0);
  // Any RFC 3339 time is accepted when reading.
  std::ofstream(tmp_ / "bans.json")
      << R"([{"ip":"192.0.2.1","reason":"r","banned_at":"2020-01-01T00:00:00Z",)"
         R"("expires_at":"2200-01-01T00:00:00+02:00"}])";
  EXPECT_EQ(make(tmp_.path().string())->Count(), 1);
}

// Each case places one damaged entry among good ones: a missing or null time, an unparseable time,
// a non-string or absent ip, or a non-object element. Only that entry is skipped, so Count stays
// 3. The uppercase IPv6 and the IPv4-mapped entries are keyed by their canonical forms, which is
// why IsBanned finds them under those spellings. The mapped entry also shows that reason may be
// absent.
TEST_F(CacheTest, DamagedEntryCostsOnlyItselfAndKeysAreCanonical) {
  const std::string good =
      R"({"ip":"198.51.100.1","reason":"r","banned_at":"2020-01-01T00:00:00Z",)"
      R"("expires_at":"2200-01-01T00:00:00Z"})";
  const std::string spelled =
      R"({"ip":"2001:DB8::BAD","reason":"r","banned_at":"2020-01-01T00:00:00Z",)"
      R"("expires_at":"2200-01-01T00:00:00Z"})";
  const std::string mapped = R"({"ip":"::ffff:203.0.113.77","banned_at":"2020-01-01T00:00:00Z",)"
                             R"("expires_at":"2200-01-01T00:00:00Z"})";
  struct Case {
    std::string Bad;  // one damaged entry beside the good ones
  } cases[] = {
      {R"({"ip":"198.51.100.9","reason":"r","banned_at":"2020-01-01T00:00:00Z"})"},
      {R"({"ip":"198.51.100.9","banned_at":null,"expires_at":"2200-01-01T00:00:00Z"})"},
      {R"({"ip":"198.51.100.9","banned_at":"2020-01-01T00:00:00Z","expires_at":null})"},
      {R"({"ip":"198.51.100.9","banned_at":"yesterday","expires_at":"2200-01-01T00:00:00Z"})"},
      {R"({"ip":7,"banned_at":"2020-01-01T00:00:00Z","expires_at":"2200-01-01T00:00:00Z"})"},
      {R"({"banned_at":"2020-01-01T00:00:00Z","expires_at":"2200-01-01T00:00:00Z"})"},
      {R"("198.51.100.9")"},
      {R"(null)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Bad);
    std::ofstream(tmp_ / "bans.json", std::ios::trunc)
        << "[" << good << "," << c.Bad << "," << spelled << "," << mapped << "]";
    auto cache = make(tmp_.path().string());
    EXPECT_EQ(cache->Count(), 3);
    EXPECT_TRUE(cache->IsBanned("198.51.100.1"));
    EXPECT_TRUE(cache->IsBanned("2001:db8::bad"));
    EXPECT_TRUE(cache->IsBanned("203.0.113.77"));
    EXPECT_FALSE(cache->IsBanned("198.51.100.9"));
  }
}

// `bans unban` beside a running agent: the unban is recorded under the file's lock and the
// agent's cache neither writes the entry back nor restores it at its next start.
TEST_F(CacheTest, RecordedUnbanHoldsAgainstARunningCache) {
  const fs::path dir = tmp_.path();
  auto agent = make(dir.string());
  agent->AddWithReason("203.0.113.77", 24h, "attack");
  agent->AddWithReason("198.51.100.1", 24h, "attack");
  agent->SweepOnce();
  ASSERT_NE(readFile(dir / "bans.json").find("203.0.113.77"), std::string::npos);
  // Banned, but not yet saved when the command runs.
  agent->AddWithReason("2001:db8::bad", 24h, "attack");

  clock_.Advance(1min);
  ASSERT_TRUE(RecordUnban(dir.string(), "::ffff:203.0.113.77", clock_()));
  ASSERT_TRUE(RecordUnban(dir.string(), "2001:DB8::BAD", clock_()));
  EXPECT_EQ(readFile(dir / "bans.json").find("203.0.113.77"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir / kUnbansFileName));
  EXPECT_EQ(modeOf(dir / kUnbansFileName), 0600u);

  // The next start applies the unbans before anything else sees the file.
  EXPECT_EQ(make(dir.string())->Count(), 1);

  // The sweep applies the unbans file, which drops both entries, including the one never saved,
  // then saves and deletes that file.
  agent->SweepOnce();
  EXPECT_FALSE(agent->IsBanned("203.0.113.77"));
  EXPECT_FALSE(agent->IsBanned("2001:db8::bad"));
  EXPECT_TRUE(agent->IsBanned("198.51.100.1"));
  EXPECT_EQ(agent->Count(), 1);
  const std::string saved = readFile(dir / "bans.json");
  EXPECT_EQ(saved.find("203.0.113.77"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("2001:db8::bad"), std::string::npos) << saved;
  EXPECT_FALSE(fs::exists(dir / kUnbansFileName));  // applied and written: gone
  EXPECT_EQ(make(dir.string())->Count(), 1);

  // A ban made after the unban (the address attacked again) stands.
  clock_.Advance(1min);
  agent->AddWithReason("203.0.113.77", 24h, "attacked again");
  ASSERT_TRUE(RecordUnban(dir.string(), "198.51.100.1", clock_() - 30s));
  agent->SweepOnce();
  EXPECT_TRUE(agent->IsBanned("203.0.113.77"));
  EXPECT_FALSE(agent->IsBanned("198.51.100.1"));
}

TEST_F(CacheTest, RecordUnbanWithoutADataDirectoryWritesNothing) {
  // With no data directory there is nothing to lift, so the call succeeds and creates nothing.
  EXPECT_TRUE(RecordUnban((tmp_ / "absent").string(), "203.0.113.7", clock_()));
  EXPECT_FALSE(fs::exists(tmp_ / "absent"));
  // A damaged unbans.json lifts nothing and is replaced.
  std::ofstream(tmp_ / kUnbansFileName) << "[{\"ip\": 7}";
  // The damaged file is written before construction, so the start-up apply sees it too.
  auto c = make(tmp_.path().string());
  c->AddWithReason("203.0.113.7", 1h, "r");
  c->SweepOnce();
  EXPECT_TRUE(c->IsBanned("203.0.113.7"));
  EXPECT_FALSE(fs::exists(tmp_ / kUnbansFileName));
}

// A regular file where the directory should be makes every save fail. A sweep with no changes
// neither saves nor logs. A failed save leaves the cache dirty, so each of the two sweeps tries
// again and logs once, giving exactly two messages.
TEST_F(CacheTest, SweepSavesOnlyAfterChangesAndRetriesFailures) {
  std::vector<std::string> logs;
  core::SetLogCapture([&](const std::string& l) { logs.push_back(l); });
  // The data "directory" is a file: every save fails.
  std::ofstream(tmp_ / "blocker") << "x";
  auto c = make((tmp_ / "blocker" / "data").string());
  c->SweepOnce();  // nothing changed: no save, no message
  EXPECT_TRUE(logs.empty());
  c->AddWithReason("192.0.2.1", 1h, "r");
  c->SweepOnce();
  c->SweepOnce();  // still dirty: tried again
  // Capture is cleared before any ASSERT, so that a failing test cannot leave installed a lambda
  // that refers to the local logs vector.
  core::SetLogCapture(nullptr);
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_NE(logs[0].find("Failed to save ban cache: create cache dir: "), std::string::npos)
      << logs[0];

  auto ok = make(tmp_.path().string());
  ok->AddWithReason("192.0.2.1", 1h, "r");
  ok->SweepOnce();
  EXPECT_TRUE(fs::exists(tmp_ / "bans.json"));
  // Deleting the file and sweeping again shows that a clean cache does not rewrite it.
  fs::remove(tmp_ / "bans.json");
  ok->SweepOnce();  // clean: not written again
  EXPECT_FALSE(fs::exists(tmp_ / "bans.json"));
}

TEST_F(CacheTest, SweepThreadRunsWithoutAFile) {
  // Here the cache's own sweep thread runs on the manual clock. Checking WaitForSleepers(1) before
  // each Advance means the thread is waiting on that clock when time moves.
  auto c = Cache::NewCacheWithPath("", Cache::Options{&clock_, kCacheSweepInterval});
  c->AddWithReason("192.0.2.9", 1min, "r");
  c->AddWithReason("192.0.2.10", 30s, "r");
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  // Expired, but kept until the sweep comes round.
  clock_.Advance(kCacheSweepInterval - 1s);
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(c->Count(), 2);
  // Two more minutes carry the clock past that interval, so the thread sweeps; WaitFor polls until
  // both entries are gone.
  clock_.Advance(2min);
  EXPECT_TRUE(mirelock::testing::WaitFor([&] { return c->Count() == 0; })) << c->Count();
}

}  // namespace
}  // namespace mirelock::ban
