/*
 * Exercises the SQLite-backed attack store through its public operations and through separate raw
 * connections to the same database file. Each fixture test opens a fresh store on a "data"
 * directory inside its own temporary directory. Helpers then read or change the file behind the
 * store's back, one connection per call. Free-standing tests pin the timestamp text layout, in
 * which text order must match time order. The other tests cover opening, recovery from damaged or
 * replaced files, field round trips, ordering and limits, sync marking, cleanups and caps, and
 * concurrent use. Log capture is switched off again before each assertion that could end the test
 * early.
 */
#include "storage/store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "core/log.h"
#include "storage/sqlite.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace mirelock::storage {
namespace {

using namespace std::chrono_literals;
using attack::Attack;
using core::Fail;
using core::Status;
using mirelock::testing::ScopedEnv;
using mirelock::testing::TempDir;

// 2026-03-30 14:11:23.5 UTC
const core::Time kT0 =
    core::Time(std::chrono::sys_days{std::chrono::year{2026} / 3 / 30}) + 14h + 11min + 23s + 500ms;

// Sets every scalar field to a fixed non-default value, so round-trip and duplicate tests can spot
// a field that is dropped or overwritten. Only ID and Timestamp vary between calls. Credentials,
// Commands, Exploits and IsTest keep their defaults.
Attack makeAttack(std::string id, core::Time ts) {
  Attack a;
  a.ID = std::move(id);
  a.Timestamp = ts;
  a.SourceIP = "203.0.113.7";
  a.SourcePort = 51234;
  a.TargetPort = 22;
  a.Service = "SSH";
  a.AttackType = "bruteforce";
  a.PayloadHex = "726f6f740a";
  a.PayloadASCII = "root.";
  a.PayloadSize = 5;
  a.BannerSent = "SSH-2.0-OpenSSH_8.9p1\r\n";
  a.Duration = 1.25;
  a.WasBanned = true;
  return a;
}

// Sets TZ for the test and makes the C library read it again on both ends.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) : env_("TZ", tz) { tzset(); }
  ~ScopedTZ() { tzset(); }

 private:
  ScopedEnv env_;
};

// The "data" subdirectory does not exist before SetUp, so every test also covers the store
// creating its own directory.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a null
    // store_.
    auto s = SQLiteStore::NewSQLiteStore(dataDir().string());
    ASSERT_TRUE(s) << s.error().text();
    store_ = std::move(*s);
  }

  std::filesystem::path dataDir() const { return tmp_ / "data"; }

  // A second, independent connection to the same file, for looking behind the store's back.
  sqlite::Database rawConnection() const {
    // The store keeps its rows in attacks.db directly inside the data directory, as the existence
    // check in the fresh-directory test confirms.
    auto db = sqlite::Database::Open((dataDir() / "attacks.db").string());
    EXPECT_TRUE(db) << db.error().text();
    // The 5000 ms busy timeout makes this connection wait for the store's locks instead of failing
    // at once while the store writes.
    EXPECT_TRUE(db->SetBusyTimeout(5000));
    return std::move(*db);
  }

  // Opens a new connection per call, so each query sees the latest committed state. Returns the
  // first column of the first row and renders SQL NULL as the word "NULL", keeping it apart from
  // an empty string.
  std::string queryText(const std::string& sql) const {
    auto db = rawConnection();
    auto st = db.Prepare(sql);
    EXPECT_TRUE(st) << st.error().text();
    auto row = st->Step();
    EXPECT_TRUE(row && *row) << sql;
    return st->IsNull(0) ? "NULL" : st->ColumnText(0);
  }

  // The ASSERT only leaves this helper on failure; the calling test goes on running.
  void exec(const char* sql) const {
    auto db = rawConnection();
    auto s = db.Exec(sql);
    ASSERT_TRUE(s) << s.error().text();
  }

  // Keeps the returned order, so ordering checks compare short vectors of IDs.
  std::vector<std::string> ids(const std::vector<Attack>& list) const {
    std::vector<std::string> out;
    for (const auto& a : list) out.push_back(a.ID);
    return out;
  }

  void save(const Attack& a) {
    auto s = store_->SaveAttack(a);
    ASSERT_TRUE(s) << s.error().text();
  }

  // Declared before store_, so store_ is destroyed first and the temporary directory goes away
  // only after the store is gone.
  TempDir tmp_;
  std::unique_ptr<SQLiteStore> store_;
};

// With the zone at offset zero, the fraction loses its trailing zeros and disappears when zero.
// For example, kT0+120us is 500120000 ns past the second and prints as ".50012". Every layout must
// parse back to the exact instant.
TEST(TimestampTest, Layout) {
  ScopedTZ utc("UTC0");
  struct Case {
    core::Time T;
    const char* Want;
  } cases[] = {
      {kT0, "2026-03-30 14:11:23.5 +0000 UTC"},
      {kT0 - 500ms, "2026-03-30 14:11:23 +0000 UTC"},
      {kT0 + 1ns, "2026-03-30 14:11:23.500000001 +0000 UTC"},
      {kT0 + 120us, "2026-03-30 14:11:23.50012 +0000 UTC"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatTimestamp(c.T), c.Want);
    auto back = ParseTimestamp(c.Want);
    ASSERT_TRUE(back) << c.Want << ": " << back.error().text();
    EXPECT_EQ(*back, c.T) << c.Want;
  }
}

// The rule gives one hour east of UTC in winter and two in summer, switching on the last Sundays
// of March and October. kT0 falls just after the spring switch, so 14:11 UTC reads 16:11 +0200.
// Sixty days earlier it is winter, and the same time of day reads 15:11 +0100.
TEST(TimestampTest, LocalZoneWithOffsetAndAbbreviation) {
  ScopedTZ cet("CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(FormatTimestamp(kT0), "2026-03-30 16:11:23.5 +0200 CEST");
  EXPECT_EQ(FormatTimestamp(kT0 - std::chrono::days(60)), "2026-01-29 15:11:23.5 +0100 CET");
  // A zone three and a half hours west with no summer time: 14:11 minus 3:30 gives 10:41, and the
  // offset is written -0330 with the name taken from TZ.
  ScopedTZ west("XST+3:30");
  EXPECT_EQ(FormatTimestamp(kT0), "2026-03-30 10:41:23.5 -0330 XST");
}

// All five accepted texts name kT0 through different offsets. The numeric offset alone decides the
// instant; the abbreviation is optional, and a trailing " m=..." reading is skipped.
TEST(TimestampTest, ParseIgnoresAbbreviationAndMonotonicReading) {
  for (const char* text :
       {"2026-03-30 16:11:23.5 +0200 CEST", "2026-03-30 16:11:23.5 +0200 CEST m=+12.345678901",
        "2026-03-30 16:11:23.5 +0200", "2026-03-30 14:11:23.5 +0000 UTC",
        "2026-03-30 10:41:23.5 -0330 XST m=-0.5"}) {
    auto t = ParseTimestamp(text);
    ASSERT_TRUE(t) << text << ": " << t.error().text();
    EXPECT_EQ(*t, kT0) << text;
  }
  // Rejected in turn: empty, date only, no fraction or offset, a 'T' separator, an empty fraction,
  // no space before the offset, month 13, ten fraction digits, a colon in the offset, and a name
  // glued to the offset.
  for (const char* text :
       {"", "2026-03-30", "2026-03-30 16:11:23", "2026-03-30T16:11:23.5 +0200 CEST",
        "2026-03-30 16:11:23. +0200", "2026-03-30 16:11:23.5+0200", "2026-13-30 16:11:23 +0200",
        "2026-03-30 16:11:23.1234567890 +0200", "2026-03-30 16:11:23 +02:00",
        "2026-03-30 16:11:23 +0200CEST"}) {
    EXPECT_FALSE(ParseTimestamp(text)) << text;
  }
}

TEST(TimestampTest, TextOrderIsChronological) {
  ScopedTZ utc("UTC0");
  const core::Time times[] = {kT0 - 500ms, kT0 - 1ns, kT0, kT0 + 1ns, kT0 + 1s, kT0 + 24h};
  for (size_t i = 1; i < std::size(times); i++) {
    EXPECT_LT(FormatTimestamp(times[i - 1]), FormatTimestamp(times[i])) << i;
  }
}

TEST_F(StoreTest, FreshDirectoryGetsDatabaseAndEmptyListing) {
  EXPECT_TRUE(std::filesystem::exists(dataDir() / "attacks.db"));
  // Masking to the permission bits requires exactly owner read, write and execute, with nothing
  // for group or others.
  const auto perms = std::filesystem::status(dataDir()).permissions();
  EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_all);
  auto recent = store_->GetRecentAttacks(20);
  ASSERT_TRUE(recent) << recent.error().text();
  EXPECT_TRUE(recent->empty());
  // Read on a separate connection, this shows the write-ahead journal mode is recorded in the file
  // itself.
  EXPECT_EQ(queryText("PRAGMA journal_mode"), "wal");
}

TEST_F(StoreTest, ReopeningKeepsRowsAndSchema) {
  save(makeAttack("a", kT0));
  // Close must succeed before a second store opens the same directory; the row must survive it.
  ASSERT_TRUE(store_->Close());
  auto again = SQLiteStore::NewSQLiteStore(dataDir().string());
  ASSERT_TRUE(again) << again.error().text();
  auto recent = (*again)->GetRecentAttacks(20);
  ASSERT_TRUE(recent);
  EXPECT_EQ(ids(*recent), std::vector<std::string>{"a"});
}

// The oldest unsynced rows come from their partial index in timestamp order, chosen by the
// planner itself: on a fresh file, on a file from before the index (which had a timestamp-only
// form), and once statistics say most rows are synced.
TEST_F(StoreTest, UnsyncedRowsAreReadThroughTheirIndexWithoutBeingTold) {
  // The trailing space in the search text keeps a plan that names idx_attacks_unsynced_timestamp
  // from passing. The absence of a temporary B-tree shows the index already yields rows in the
  // wanted order, with no separate sort.
  auto expectIndexed = [](SQLiteStore& store, const char* when) {
    auto plan = store.UnsyncedQueryPlan();
    ASSERT_TRUE(plan) << plan.error().text();
    EXPECT_NE(plan->find("USING INDEX idx_attacks_unsynced "), std::string::npos)
        << when << ": " << *plan;
    EXPECT_EQ(plan->find("TEMP B-TREE"), std::string::npos) << when << ": " << *plan;
  };
  expectIndexed(*store_, "fresh file");

  ASSERT_TRUE(store_->Close());
  // Recreates the older layout on a closed file: the new index removed, and only the
  // timestamp-only partial index present under its old name.
  exec("DROP INDEX idx_attacks_unsynced");
  exec("CREATE INDEX idx_attacks_unsynced_timestamp ON attacks(timestamp) WHERE synced = 0");
  std::vector<std::string> synced;
  {
    auto older = SQLiteStore::NewSQLiteStore(dataDir().string());
    ASSERT_TRUE(older) << older.error().text();
    expectIndexed(**older, "older file");
    // 400 rows, one second apart. Every twentieth (i % 20 == 0) stays unsynced, leaving 20
    // unsynced rows and 380 synced ones.
    for (int i = 0; i < 400; ++i) {
      const Attack a = makeAttack(fmt::format("r{}", i), kT0 + std::chrono::seconds(i));
      ASSERT_TRUE((*older)->SaveAttack(a));
      if (i % 20 != 0) synced.push_back(a.ID);
    }
    ASSERT_TRUE((*older)->MarkSynced(synced));
  }
  // Opening the older file is expected to drop the old index; the count is read after the older
  // store has gone out of scope.
  EXPECT_EQ(queryText("SELECT COUNT(*) FROM sqlite_master WHERE name = "
                      "'idx_attacks_unsynced_timestamp'"),
            "0");
  // ANALYZE writes table statistics that the next connection's planner uses, here with 95% of rows
  // synced.
  exec("ANALYZE");
  auto analysed = SQLiteStore::NewSQLiteStore(dataDir().string());
  ASSERT_TRUE(analysed) << analysed.error().text();
  expectIndexed(**analysed, "with statistics");
  auto got = (*analysed)->GetUnsyncedAttacks(3);
  ASSERT_TRUE(got) << got.error().text();
  // The three oldest unsynced rows are those at i = 0, 20 and 40.
  EXPECT_EQ(ids(*got), (std::vector<std::string>{"r0", "r20", "r40"}));
}

TEST_F(StoreTest, DataDirectoryThatIsAFileFails) {
  auto file = tmp_ / "file";
  { std::ofstream(file) << "x"; }
  // A path below a regular file cannot be created as a directory, so opening must fail with this
  // message prefix.
  auto s = SQLiteStore::NewSQLiteStore((file / "sub").string());
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().text().starts_with("failed to create data directory: "))
      << s.error().text();
}

// A file SQLite cannot read is kept aside, byte for byte, and an empty store takes its place;
// one warning says so. A file that only lost rows it never had (an empty file) is a database.
TEST_F(StoreTest, DamagedFileIsSetAsideAndAnEmptyStoreOpens) {
  // Fifty rows make the file span at least two 4096-byte pages, which the truncation case needs.
  // The size assertion below guards that.
  for (int i = 0; i < 50; ++i) save(makeAttack(fmt::format("d{}", i), kT0));
  ASSERT_TRUE(store_->Close());
  const auto db = dataDir() / "attacks.db";
  std::string pristine;
  {
    std::ifstream in(db, std::ios::binary);
    pristine.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_GE(pristine.size(), 2u * 4096);
  struct Case {
    const char* Name;
    std::function<std::string(std::string)> Damage;
    bool SetAside;
  };
  // Three cases damage the bytes: the first 100 bytes replaced, the file cut to its first page, or
  // filler bytes with no database in them. A zero-length file is instead treated as a new database
  // and is not set aside.
  const Case cases[] = {
      {"header overwritten", [](std::string b) { return b.replace(0, 100, 100, '\xA5'); }, true},
      {"truncated to its first page", [](std::string b) { return b.substr(0, 4096); }, true},
      {"not a database at all", [](std::string) { return std::string(8192, 'x'); }, true},
      {"empty", [](std::string) { return std::string(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Clears the whole directory, journal files included, so nothing from the previous case is
    // replayed into the new file.
    for (const auto& e : std::filesystem::directory_iterator(dataDir())) {
      std::filesystem::remove(e.path());
    }
    const std::string damaged = c.Damage(pristine);
    std::ofstream(db, std::ios::binary) << damaged;

    std::vector<std::string> logs;
    // Captures log lines only while the store opens, so the count covers just the damage warning.
    core::SetLogCapture([&](const std::string& l) { logs.push_back(l); });
    auto store = SQLiteStore::NewSQLiteStore(dataDir().string());
    core::SetLogCapture(nullptr);
    ASSERT_TRUE(store) << store.error().text();

    std::vector<std::filesystem::path> aside;
    for (const auto& e : std::filesystem::directory_iterator(dataDir())) {
      if (e.path().filename().string().starts_with("attacks.db.damaged-")) aside.push_back(e);
    }
    if (c.SetAside) {
      ASSERT_EQ(aside.size(), 1u);
      std::ifstream in(aside[0], std::ios::binary);
      // The set-aside file must hold exactly the damaged bytes written, not a repaired or partial
      // copy.
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), damaged);
      ASSERT_EQ(logs.size(), 1u);
      EXPECT_NE(logs[0].find("Warning: attack store " + db.string() + " is damaged ("),
                std::string::npos)
          << logs[0];
      EXPECT_NE(logs[0].find("kept as " + aside[0].string()), std::string::npos) << logs[0];
    } else {
      EXPECT_TRUE(aside.empty());
      EXPECT_TRUE(logs.empty());
    }
    // The new store works, and only the new row is listed; the old rows are not recovered.
    ASSERT_TRUE((*store)->SaveAttack(makeAttack("after", kT0)));
    auto recent = (*store)->GetRecentAttacks(100);
    ASSERT_TRUE(recent) << recent.error().text();
    EXPECT_EQ(ids(*recent), std::vector<std::string>{"after"});
  }
}

// A file deleted or replaced under the open store: the next operation notices it, says so once,
// and the records not yet synced live on in the file now at the path, beside what comes after.
TEST_F(StoreTest, FileRemovedWhileOpenIsReplacedKeepingUnsyncedRecords) {
  namespace fs = std::filesystem;
  const fs::path db = dataDir() / "attacks.db";
  struct Case {
    const char* Name;
    std::function<void()> Remove;
    // The first operation after the removal; the records are checked after it either way.
    std::function<Status(SQLiteStore&)> First;
    // Listed after "after" in the expected order, because the other store's row lies at kT0+5s.
    std::vector<std::string> Other = {};  // rows of a file put at the path instead
  };
  // Its timestamp of kT0+10s places the row after the carried rows and before "later".
  auto saveAfter = [](SQLiteStore& s) { return s.SaveAttack(makeAttack("after", kT0 + 10s)); };
  const Case cases[] = {
      {"the file", [&] { fs::remove(db); }, saveAfter},
      {"the file, its journal and its index",
       [&] {
         // Removes the main file together with its -wal and -shm companions.
         for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db.string() + suffix);
       },
       saveAfter},
      {"the data directory", [&] { fs::remove_all(dataDir()); }, saveAfter},
      {"the file, noticed by a read", [&] { fs::remove(db); },
       [](SQLiteStore& s) -> Status {
         auto rows = s.GetUnsyncedAttacks(10);
         if (!rows) return Fail(rows.error());
         return s.SaveAttack(makeAttack("after", kT0 + 10s));
       }},
      // Its journal must not be replayed into the file that took its name.
      {"another store moved into its place",
       [&] {
         // Builds a second store in a sibling directory with one row and closes it at the end of
         // the block, then moves its file onto the path.
         const fs::path elsewhere = tmp_ / "elsewhere";
         {
           auto other = SQLiteStore::NewSQLiteStore(elsewhere.string());
           ASSERT_TRUE(other) << other.error().text();
           ASSERT_TRUE((*other)->SaveAttack(makeAttack("other", kT0 + 5s)));
         }
         fs::rename(elsewhere / "attacks.db", db);
       },
       saveAfter,
       {"other"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Drops the previous case's store before removing the directory, then opens a fresh one for
    // this case.
    store_.reset();
    fs::remove_all(dataDir());
    auto opened = SQLiteStore::NewSQLiteStore(dataDir().string());
    ASSERT_TRUE(opened) << opened.error().text();
    store_ = std::move(*opened);
    // The time offset comes from the ID's digit: u1 and s1 both land at kT0+1s, u2 at kT0+2s.
    for (const char* id : {"u1", "s1", "u2"}) save(makeAttack(id, kT0 + 1s * (id[1] - '0')));
    // Leaves u1 and u2 unsynced, which is where the warning's "2 records" comes from.
    ASSERT_TRUE(store_->MarkSynced({"s1"}));

    c.Remove();
    std::vector<std::string> logs;
    core::SetLogCapture([&](const std::string& l) { logs.push_back(l); });
    const Status first = c.First(*store_);
    // Later operations find the new file in place and say nothing more.
    save(makeAttack("later", kT0 + 20s));
    core::SetLogCapture(nullptr);
    ASSERT_TRUE(first) << first.error().text();
    ASSERT_EQ(logs.size(), 1u) << ::testing::PrintToString(logs);
    EXPECT_NE(logs[0].find("Warning: attack store " + db.string() +
                           " was deleted or replaced while in use"),
              std::string::npos)
        << logs[0];
    EXPECT_NE(logs[0].find("carrying over 2 records not yet synced"), std::string::npos) << logs[0];

    // What another process (the command line) finds in the file at the path.
    ASSERT_TRUE(fs::exists(db));
    auto reader = SQLiteStore::NewSQLiteStore(dataDir().string());
    ASSERT_TRUE(reader) << reader.error().text();
    // Expected oldest first: u1 (1s), u2 (2s), any rows of the other file (5s), after (10s), later
    // (20s).
    std::vector<std::string> want = {"u1", "u2"};
    want.insert(want.end(), c.Other.begin(), c.Other.end());
    want.insert(want.end(), {"after", "later"});
    auto unsynced = (*reader)->GetUnsyncedAttacks(100);
    ASSERT_TRUE(unsynced) << unsynced.error().text();
    EXPECT_EQ(ids(*unsynced), want);
    auto all = (*reader)->GetRecentAttacks(100);
    ASSERT_TRUE(all);
    // Equal sizes mean the synced s1 was not carried over; only unsynced rows move.
    EXPECT_EQ(all->size(), want.size()) << "the synced record came along";
    // Both connections keep working on the one file.
    ASSERT_TRUE(store_->MarkSynced({"u1"}));
    unsynced = (*reader)->GetUnsyncedAttacks(100);
    ASSERT_TRUE(unsynced);
    EXPECT_EQ(unsynced->size(), want.size() - 1);
    EXPECT_EQ(queryText("PRAGMA integrity_check"), "ok");
  }
}

// Until a file can be opened at the path again, operations fail and the carried rows wait.
TEST_F(StoreTest, CarriedRecordsWaitUntilThePathCanBeOpened) {
  namespace fs = std::filesystem;
  const fs::path db = dataDir() / "attacks.db";
  save(makeAttack("u1", kT0));
  fs::remove(db);
  // A directory at the file's path keeps every open from succeeding.
  fs::create_directory(db);
  std::vector<std::string> logs;
  core::SetLogCapture([&](const std::string& l) { logs.push_back(l); });
  const core::Status blocked = store_->SaveAttack(makeAttack("lost", kT0 + 1s));
  const core::Status stillBlocked = store_->MarkSynced({"u1"});
  // Freeing the path lets the next operation create the file again.
  fs::remove(db);
  const core::Status reopened = store_->SaveAttack(makeAttack("u2", kT0 + 2s));
  core::SetLogCapture(nullptr);
  EXPECT_FALSE(blocked);
  EXPECT_FALSE(stillBlocked);
  ASSERT_TRUE(reopened) << reopened.error().text();
  // The one captured line is the replacement warning; the failed operations add no more.
  EXPECT_EQ(logs.size(), 1u) << ::testing::PrintToString(logs);
  auto unsynced = store_->GetUnsyncedAttacks(10);
  ASSERT_TRUE(unsynced) << unsynced.error().text();
  // u1 is still unsynced because its MarkSynced failed, and "lost" is absent because its save
  // failed.
  EXPECT_EQ(ids(*unsynced), (std::vector<std::string>{"u1", "u2"}));
}

TEST_F(StoreTest, RoundTripKeepsEveryStoredField) {
  // The added 123456789 ns checks that the stored timestamp keeps full nanosecond precision.
  Attack a = makeAttack("0b6c9a4e-3f1d-4c59-9a51-6c1f2f0e8d11", kT0 + 123456789ns);
  a.Credentials = attack::Credentials{"root", "hunter2"};
  a.Commands = {"uname -a", "cat /etc/passwd"};
  a.Exploits = {"Log4Shell"};
  a.WasBanned = false;
  // A tiny fraction checks that duration is stored as a real, not rounded text.
  a.Duration = 0.000123456789;
  save(a);

  auto got = store_->GetRecentAttacks(1);
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 1u);
  const Attack& b = got->front();
  EXPECT_EQ(b.ID, a.ID);
  EXPECT_EQ(b.Timestamp, a.Timestamp);
  EXPECT_EQ(b.SourceIP, a.SourceIP);
  EXPECT_EQ(b.SourcePort, a.SourcePort);
  EXPECT_EQ(b.TargetPort, a.TargetPort);
  EXPECT_EQ(b.Service, a.Service);
  EXPECT_EQ(b.AttackType, a.AttackType);
  EXPECT_EQ(b.PayloadHex, a.PayloadHex);
  EXPECT_EQ(b.PayloadASCII, a.PayloadASCII);
  EXPECT_EQ(b.PayloadSize, a.PayloadSize);
  ASSERT_TRUE(b.Credentials);
  EXPECT_EQ(b.Credentials->Username, "root");
  EXPECT_EQ(b.Credentials->Password, "hunter2");
  EXPECT_EQ(b.Commands, a.Commands);
  EXPECT_EQ(b.Exploits, a.Exploits);
  EXPECT_EQ(b.BannerSent, a.BannerSent);
  EXPECT_DOUBLE_EQ(b.Duration, a.Duration);
  EXPECT_FALSE(b.WasBanned);
  EXPECT_FALSE(b.IsTest);

  // Column types as the schema binds them; the JSON columns hold blobs.
  EXPECT_EQ(queryText("SELECT typeof(source_port) || typeof(duration) || typeof(credentials) || "
                      "typeof(commands) || typeof(synced) FROM attacks"),
            "integerrealblobblobinteger");
  EXPECT_EQ(queryText("SELECT CAST(credentials AS TEXT) FROM attacks"),
            R"({"username":"root","password":"hunter2"})");
  EXPECT_EQ(queryText("SELECT CAST(commands AS TEXT) FROM attacks"),
            R"(["uname -a","cat /etc/passwd"])");
}

// Row a has no credentials, commands or exploits. Row b has credentials with an empty password.
TEST_F(StoreTest, EmptyCredentialsCommandsAndExploitsAreNull) {
  Attack a = makeAttack("a", kT0);
  save(a);
  a.ID = "b";
  a.Credentials = attack::Credentials{"admin", ""};
  save(a);
  EXPECT_EQ(queryText("SELECT quote(credentials) || quote(commands) || quote(exploits) FROM "
                      "attacks WHERE id = 'a'"),
            "NULLNULLNULL");
  // The empty password is left out of the JSON rather than stored as an empty string.
  EXPECT_EQ(queryText("SELECT CAST(credentials AS TEXT) FROM attacks WHERE id = 'b'"),
            R"({"username":"admin"})");
  auto got = store_->GetRecentAttacks(5);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  for (const auto& r : *got) {
    EXPECT_TRUE(r.Commands.empty());
    EXPECT_TRUE(r.Exploits.empty());
    // Credentials come back only where the column held JSON; a NULL column reads as no value.
    EXPECT_EQ(r.Credentials.has_value(), r.ID == "b");
  }
}

TEST_F(StoreTest, InvalidUTF8InCommandsIsStoredReplaced) {
  Attack a = makeAttack("a", kT0);
  // The explicit length of 7 covers "echo " plus the two invalid bytes.
  a.Commands = {std::string("echo \xff\xfe", 7)};
  save(a);
  auto got = store_->GetRecentAttacks(1);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  // Each invalid byte becomes its own replacement character.
  EXPECT_EQ(got->front().Commands, std::vector<std::string>{"echo \uFFFD\uFFFD"});
}

TEST_F(StoreTest, DuplicateIdKeepsFirstRow) {
  Attack a = makeAttack("dup", kT0);
  save(a);
  a.SourceIP = "198.51.100.9";
  a.TargetPort = 3389;
  // save asserts success, so a duplicate ID is silently ignored rather than reported, and the
  // first row's values stay.
  save(a);
  auto got = store_->GetRecentAttacks(10);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->front().SourceIP, "203.0.113.7");
  EXPECT_EQ(got->front().TargetPort, 22);
}

TEST_F(StoreTest, TestAttackIsNotStored) {
  Attack a = makeAttack("t", kT0);
  a.IsTest = true;
  // Saving a test attack succeeds but writes no row.
  save(a);
  EXPECT_EQ(queryText("SELECT COUNT(*) FROM attacks"), "0");
}

TEST_F(StoreTest, ListingsOrderAndLimit) {
  ScopedTZ utc("UTC0");
  // Inserted out of order; the whole-second row must sort before the fractional one.
  save(makeAttack("t2", kT0 + 2s));
  // t0 lies half a second before t1 and is stored as the whole second "23", which must sort below
  // t1's "23.5".
  save(makeAttack("t0", kT0 - 500ms));
  save(makeAttack("t3", kT0 + 3s));
  save(makeAttack("t1", kT0));
  ASSERT_TRUE(store_->MarkSynced({"t0"}));

  // Newest first, capped at 3; t0 is left out only by the limit.
  auto recent = store_->GetRecentAttacks(3);
  ASSERT_TRUE(recent);
  EXPECT_EQ(ids(*recent), (std::vector<std::string>{"t3", "t2", "t1"}));

  // Oldest first, excluding the synced t0.
  auto unsynced = store_->GetUnsyncedAttacks(100);
  ASSERT_TRUE(unsynced);
  EXPECT_EQ(ids(*unsynced), (std::vector<std::string>{"t1", "t2", "t3"}));
  unsynced = store_->GetUnsyncedAttacks(2);
  ASSERT_TRUE(unsynced);
  EXPECT_EQ(ids(*unsynced), (std::vector<std::string>{"t1", "t2"}));
}

// Listings and the cap follow the moment of each record, also where local clock readings go
// back (the autumn change repeats 02:00-03:00) or jump (spring skips 02:00-03:00).
TEST_F(StoreTest, ListingsStayChronologicalAcrossDaylightSavingChanges) {
  ScopedTZ berlin("Europe/Berlin");
  using std::chrono::sys_days;
  using std::chrono::year;
  // One hour after midnight UTC is the autumn change moment, and in spring it is the moment local
  // clocks jump forward.
  const core::Time autumn = core::Time(sys_days{year{2026} / 10 / 25}) + 1h;  // 03:00 CEST
  const core::Time spring = core::Time(sys_days{year{2026} / 3 / 29}) + 1h;   // 02:00 CET
  struct Row {
    const char* ID;
    core::Time T;
    const char* Local;  // what the zone's clock reads then
  };
  // In chronological order.
  const std::vector<Row> rows = {
      {"s1", spring - 1s, "2026-03-29 01:59:59 +0100 CET"},
      {"s2", spring, "2026-03-29 03:00:00 +0200 CEST"},
      {"a1", autumn - 30min, "2026-10-25 02:30:00 +0200 CEST"},
      {"a2", autumn - 500ms, "2026-10-25 02:59:59.5 +0200 CEST"},
      {"a3", autumn, "2026-10-25 02:00:00 +0100 CET"},
      {"a4", autumn + 10min, "2026-10-25 02:10:00 +0100 CET"},
      {"a5", autumn + 45min, "2026-10-25 02:45:00 +0100 CET"},
  };
  std::vector<std::string> chronological;
  for (const auto& r : rows) {
    // Stops the test if the zone data is not installed, since the local readings would then be
    // meaningless.
    ASSERT_EQ(FormatTimestamp(r.T), r.Local) << r.ID << ": the zone is not in effect";
    chronological.push_back(r.ID);
  }
  // Scrambled insertion order, so the listings have to sort rather than replay insertion order.
  for (size_t i : {4, 0, 6, 2, 5, 1, 3}) save(makeAttack(rows[i].ID, rows[i].T));
  // Stored in the same layout, at offset zero, where text order is time order.
  EXPECT_EQ(queryText("SELECT timestamp FROM attacks WHERE id = 'a3'"),
            "2026-10-25 01:00:00 +0000 UTC");

  auto recent = store_->GetRecentAttacks(100);
  ASSERT_TRUE(recent) << recent.error().text();
  EXPECT_EQ(ids(*recent), std::vector<std::string>(chronological.rbegin(), chronological.rend()));
  for (const auto& a : *recent) {
    const auto it =
        std::find_if(rows.begin(), rows.end(), [&](const Row& r) { return r.ID == a.ID; });
    ASSERT_NE(it, rows.end());
    // Each row must read back as the exact instant saved, whatever the local reading was.
    EXPECT_EQ(a.Timestamp, it->T) << a.ID;
  }
  auto unsynced = store_->GetUnsyncedAttacks(100);
  ASSERT_TRUE(unsynced) << unsynced.error().text();
  EXPECT_EQ(ids(*unsynced), chronological);

  // The cap drops the oldest moments: the spring rows and the first autumn one.
  auto dropped = store_->EnforceUnsyncedCap(4);
  ASSERT_TRUE(dropped) << dropped.error().text();
  EXPECT_EQ(*dropped, 3);
  unsynced = store_->GetUnsyncedAttacks(100);
  ASSERT_TRUE(unsynced) << unsynced.error().text();
  EXPECT_EQ(ids(*unsynced), (std::vector<std::string>{"a2", "a3", "a4", "a5"}));
}

TEST_F(StoreTest, MarkSyncedIgnoresUnknownIds) {
  save(makeAttack("a", kT0));
  save(makeAttack("b", kT0 + 1s));
  // An unknown ID and a repeated ID must not fail the call.
  ASSERT_TRUE(store_->MarkSynced({"nope", "b", "b"}));
  auto unsynced = store_->GetUnsyncedAttacks(10);
  ASSERT_TRUE(unsynced);
  EXPECT_EQ(ids(*unsynced), std::vector<std::string>{"a"});
  // synced is stored as the integer 1.
  EXPECT_EQ(queryText("SELECT synced FROM attacks WHERE id = 'b'"), "1");
}

TEST_F(StoreTest, MarkSyncedEmptyListDoesNoDatabaseWork) {
  ASSERT_TRUE(store_->Close());
  // An empty list succeeds even on a closed store, so it returns before any database work. A
  // non-empty list fails there.
  EXPECT_TRUE(store_->MarkSynced({}));
  EXPECT_FALSE(store_->MarkSynced({"a"}));
}

TEST_F(StoreTest, MarkSyncedIsAllOrNothing) {
  save(makeAttack("a", kT0));
  save(makeAttack("b", kT0 + 1s));
  save(makeAttack("c", kT0 + 2s));
  // The trigger aborts any update of row b with the message "refused".
  exec(
      "CREATE TRIGGER refuse_b BEFORE UPDATE ON attacks WHEN NEW.id = 'b' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto s = store_->MarkSynced({"a", "b", "c"});
  ASSERT_FALSE(s);
  // The trigger's message reaches the caller unchanged.
  EXPECT_EQ(s.error().text(), "refused");
  // A sum of zero means the update of a was rolled back along with b's, so the whole list is one
  // transaction.
  EXPECT_EQ(queryText("SELECT SUM(synced) FROM attacks"), "0");

  // Nothing is left open: the same ids can be marked once the fault is gone.
  exec("DROP TRIGGER refuse_b");
  // Marking again succeeds, so the failed call left no transaction open.
  ASSERT_TRUE(store_->MarkSynced({"a", "b", "c"}));
  EXPECT_EQ(queryText("SELECT SUM(synced) FROM attacks"), "3");
}

TEST_F(StoreTest, CleanupsTouchOnlyTheirKindOfRow) {
  // Uses the real clock, because the cleanups measure age from the current time.
  const core::Time now = core::Now();
  save(makeAttack("old-synced", now - 8 * 24h));
  save(makeAttack("old-unsynced", now - 8 * 24h));
  save(makeAttack("day-synced", now - 25h));
  save(makeAttack("day-unsynced", now - 25h));
  save(makeAttack("new-synced", now - 1min));
  save(makeAttack("new-unsynced", now - 2min));
  ASSERT_TRUE(store_->MarkSynced({"old-synced", "day-synced", "new-synced"}));

  auto old = store_->CleanupOld();
  ASSERT_TRUE(old) << old.error().text();
  // Only the eight-day-old synced row goes; the 25-hour-old synced row stays.
  EXPECT_EQ(*old, 1);
  auto stale = store_->CleanupStaleUnsynced(24h);
  ASSERT_TRUE(stale) << stale.error().text();
  // Unsynced rows older than 24h go: the eight-day and the 25-hour ones.
  EXPECT_EQ(*stale, 2);

  auto left = store_->GetRecentAttacks(100);
  ASSERT_TRUE(left);
  // Newest first: new-synced at -1min, new-unsynced at -2min, then day-synced.
  EXPECT_EQ(ids(*left), (std::vector<std::string>{"new-synced", "new-unsynced", "day-synced"}));
}

TEST_F(StoreTest, UnsyncedCapDropsOnlyOldestUnsynced) {
  // The oldest row overall is synced, so the cap must pass it over.
  save(makeAttack("synced-oldest", kT0 - 1h));
  for (int i = 0; i < 8; i++)
    save(makeAttack("u" + std::to_string(i), kT0 + std::chrono::seconds(i)));
  ASSERT_TRUE(store_->MarkSynced({"synced-oldest"}));

  // A cap equal to the unsynced count (8) drops nothing.
  auto none = store_->EnforceUnsyncedCap(8);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
  auto dropped = store_->EnforceUnsyncedCap(5);
  ASSERT_TRUE(dropped) << dropped.error().text();
  // Capping 8 unsynced rows to 5 drops u0 to u2.
  EXPECT_EQ(*dropped, 3);
  auto unsynced = store_->GetUnsyncedAttacks(100);
  ASSERT_TRUE(unsynced);
  EXPECT_EQ(ids(*unsynced), (std::vector<std::string>{"u3", "u4", "u5", "u6", "u7"}));
  EXPECT_EQ(queryText("SELECT COUNT(*) FROM attacks WHERE id = 'synced-oldest'"), "1");
}

TEST_F(StoreTest, NullInDirectColumnFailsListing) {
  save(makeAttack("good", kT0));
  // Bypasses the store to write a row whose service column is NULL.
  exec(
      "INSERT INTO attacks (id, timestamp, source_ip, target_port, service) "
      "VALUES ('bad', '2026-03-30 14:11:30 +0000 UTC', '192.0.2.1', 80, NULL)");
  auto got = store_->GetRecentAttacks(10);
  ASSERT_FALSE(got);
  // One bad row fails the whole listing, and the error names the column.
  EXPECT_NE(got.error().text().find("service"), std::string::npos) << got.error().text();
  auto unsynced = store_->GetUnsyncedAttacks(10);
  EXPECT_FALSE(unsynced);
}

TEST_F(StoreTest, ReadsRowsWrittenByOthers) {
  // Text in the JSON columns, a monotonic reading, NULLs where allowed, undecodable JSON.
  exec(
      "INSERT INTO attacks (id, timestamp, source_ip, source_port, target_port, service, "
      "attack_type, payload_hex, payload_ascii, payload_size, credentials, commands, exploits, "
      "banner_sent, duration, was_banned) VALUES ('x', "
      "'2026-03-30 16:11:23.5 +0200 CEST m=+12.345678901', '192.0.2.1', NULL, 80, 'HTTP', '', "
      "'', '', NULL, '{\"username\":\"u\"}', '[\"id\"]', 'not json', NULL, NULL, 2)");
  auto got = store_->GetRecentAttacks(10);
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 1u);
  const Attack& a = got->front();
  EXPECT_EQ(a.Timestamp, kT0);
  // NULL source_port and payload_size read as 0.
  EXPECT_EQ(a.SourcePort, 0);
  EXPECT_EQ(a.PayloadSize, 0);
  ASSERT_TRUE(a.Credentials);
  EXPECT_EQ(a.Credentials->Username, "u");
  EXPECT_EQ(a.Commands, std::vector<std::string>{"id"});
  // Undecodable JSON yields an empty list instead of failing the row.
  EXPECT_TRUE(a.Exploits.empty());
  EXPECT_EQ(a.BannerSent, "");
  // A NULL duration reads as 0.
  EXPECT_EQ(a.Duration, 0.0);
  EXPECT_FALSE(a.WasBanned);  // only 1 means banned
}

TEST_F(StoreTest, SecondConnectionReadsWhileStoreWrites) {
  std::atomic<bool> done = false;
  std::atomic<int> reads = 0;
  std::string readerError;
  // Uses its own store object, and so its own connection, on the same directory.
  std::thread reader([&] {
    auto other = SQLiteStore::NewSQLiteStore(dataDir().string());
    if (!other) {
      readerError = other.error().text();
      return;
    }
    size_t last = 0;
    while (!done) {
      auto got = (*other)->GetRecentAttacks(1000);
      if (!got) {
        // readerError is read only after join, which orders these writes before that read.
        readerError = got.error().text();
        return;
      }
      // The reader sees whole transactions, never fewer rows than before.
      if (got->size() < last) {
        readerError = "row count went backwards";
        return;
      }
      last = got->size();
      reads++;
    }
  });
  // The writes start once the reader reads, so that the two overlap however the threads are
  // scheduled.
  EXPECT_TRUE(mirelock::testing::WaitFor([&] { return reads.load() > 0; }));
  // 500 writes with every fiftieth marked synced, interleaved with the reader's listings.
  for (int i = 0; i < 500; i++) {
    EXPECT_TRUE(store_->SaveAttack(
        makeAttack("w" + std::to_string(i), kT0 + std::chrono::milliseconds(i))));
    if (i % 50 == 0) {
      EXPECT_TRUE(store_->MarkSynced({"w" + std::to_string(i)}));
    }
  }
  done = true;
  reader.join();
  EXPECT_EQ(readerError, "");
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(queryText("SELECT COUNT(*) FROM attacks"), "500");
}

// Inserts never checkpoint: the store's own thread copies the journal back into the file soon
// after the writes (a few hundred rows are far below any commit-time threshold).
TEST_F(StoreTest, JournalIsCopiedBackInTheBackground) {
  const auto file = dataDir() / "attacks.db";
  // Inserts land in the journal first, so the main file grows only once pages are copied back into
  // it.
  const auto before = std::filesystem::file_size(file);
  for (int i = 0; i < 300; i++) {
    save(makeAttack("c" + std::to_string(i), kT0 + std::chrono::milliseconds(i)));
  }
  EXPECT_TRUE(mirelock::testing::WaitFor([&] { return std::filesystem::file_size(file) > before; }))
      << "the file stayed at " << before << " bytes";
  // All rows are visible even while some may still sit in the journal.
  EXPECT_EQ(queryText("SELECT COUNT(*) FROM attacks"), "300");
  // Closing stops the thread and leaves every row in place.
  ASSERT_TRUE(store_->Close());
  EXPECT_EQ(queryText("SELECT COUNT(*) FROM attacks"), "300");
}

TEST_F(StoreTest, ConcurrentWritersAndReadersShareOneStore) {
  std::vector<std::thread> threads;
  std::atomic<int> failures = 0;
  // Four threads share one store, each saving 100 distinct IDs and marking every tenth: 400 rows,
  // 40 synced.
  for (int w = 0; w < 4; w++) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 100; i++) {
        const std::string id = "c" + std::to_string(w) + "-" + std::to_string(i);
        // Failures are counted, not asserted, since gtest assertions are not meant for these
        // worker threads.
        if (!store_->SaveAttack(makeAttack(id, kT0 + std::chrono::milliseconds(i)))) failures++;
        if (!store_->GetUnsyncedAttacks(10)) failures++;
        if (i % 10 == 0 && !store_->MarkSynced({id})) failures++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Checks the total row count and the synced count together: 400 rows, 40 synced.
  EXPECT_EQ(queryText("SELECT COUNT(*) || '/' || SUM(synced) FROM attacks"), "400/40");
}

TEST_F(StoreTest, OperationsAfterCloseFail) {
  ASSERT_TRUE(store_->Close());
  EXPECT_FALSE(store_->SaveAttack(makeAttack("a", kT0)));
  EXPECT_FALSE(store_->GetRecentAttacks(1));
  EXPECT_FALSE(store_->CleanupOld());
  // Closing again still succeeds.
  EXPECT_TRUE(store_->Close());
}

}  // namespace
}  // namespace mirelock::storage
