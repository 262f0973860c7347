#include "storage/store.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <filesystem>
#include <iterator>
#include <limits>
#include <mutex>
#include <system_error>

#include "core/log.h"
#include "os/os.h"
#include "platform/paths.h"

namespace mirelock::storage {
namespace {

using attack::Attack;
using core::Error;
using core::Fail;
using core::Result;
using core::Status;

// Rows hold their time in UTC: texts of one offset sort chronologically, local texts do not
// once a daylight-saving change lies between them.
std::string storedTimestamp(core::Time t);

constexpr const char* kCreateAttacks = R"(CREATE TABLE IF NOT EXISTS attacks (
    id TEXT PRIMARY KEY,
    timestamp DATETIME NOT NULL,
    source_ip TEXT NOT NULL,
    source_port INTEGER,
    target_port INTEGER NOT NULL,
    service TEXT,
    attack_type TEXT,
    payload_hex TEXT,
    payload_ascii TEXT,
    payload_size INTEGER,
    credentials TEXT,
    commands TEXT,
    exploits TEXT,
    banner_sent TEXT,
    duration REAL,
    was_banned INTEGER DEFAULT 1,
    synced INTEGER DEFAULT 0,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
))";
constexpr const char* kCreateSyncedIndex =
    "CREATE INDEX IF NOT EXISTS idx_attacks_synced ON attacks(synced)";
constexpr const char* kCreateTimestampIndex =
    "CREATE INDEX IF NOT EXISTS idx_attacks_timestamp ON attacks(timestamp DESC)";
// Not one of the original schema statements: finding the oldest unsynced rows through the
// synced index alone means reading and sorting every unsynced row (about 20 ms at the 50,000
// cap); this partial index hands them over in timestamp order. It leads with synced so that
// the planner prefers it to the synced index on its own, without statistics or INDEXED BY
// (an index on timestamp alone loses to the synced index's equality match). Older files gain
// it at open and lose the timestamp-only form, which every insert would otherwise also pay for.
constexpr const char* kCreateUnsyncedIndex =
    "CREATE INDEX IF NOT EXISTS idx_attacks_unsynced ON attacks(synced, timestamp) "
    "WHERE synced = 0";
constexpr const char* kDropOldUnsyncedIndex = "DROP INDEX IF EXISTS idx_attacks_unsynced_timestamp";
constexpr const char* kCreateSyncState = R"(CREATE TABLE IF NOT EXISTS sync_state (
    key TEXT PRIMARY KEY,
    value TEXT,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
))";

constexpr const char* kInsert =
    "INSERT INTO attacks (id, timestamp, source_ip, source_port, target_port, service, "
    "attack_type, payload_hex, payload_ascii, payload_size, credentials, commands, exploits, "
    "banner_sent, duration, was_banned, synced) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0) ON CONFLICT(id) DO NOTHING";

#define MIRELOCK_ATTACK_COLUMNS                                                             \
  "id, timestamp, source_ip, source_port, target_port, service, attack_type, payload_hex, " \
  "payload_ascii, payload_size, credentials, commands, exploits, banner_sent, duration, "   \
  "was_banned"

constexpr const char* kRecent =
    "SELECT " MIRELOCK_ATTACK_COLUMNS " FROM attacks ORDER BY timestamp DESC LIMIT ?";
constexpr const char* kUnsynced = "SELECT " MIRELOCK_ATTACK_COLUMNS
                                  " FROM attacks WHERE synced = 0 ORDER BY timestamp ASC LIMIT ?";
#undef MIRELOCK_ATTACK_COLUMNS

constexpr const char* kMarkSynced = "UPDATE attacks SET synced = 1 WHERE id = ?";
constexpr const char* kDeleteSynced = "DELETE FROM attacks WHERE synced = 1 AND timestamp < ?";
constexpr const char* kDeleteUnsynced = "DELETE FROM attacks WHERE synced = 0 AND timestamp < ?";
constexpr const char* kCountUnsynced = "SELECT COUNT(*) FROM attacks WHERE synced = 0";
constexpr const char* kDeleteOldestUnsynced =
    "DELETE FROM attacks WHERE id IN "
    "(SELECT id FROM attacks WHERE synced = 0 ORDER BY timestamp ASC LIMIT ?)";

// Column positions in the select lists above.
enum Column {
  kId,
  kTimestamp,
  kSourceIp,
  kSourcePort,
  kTargetPort,
  kService,
  kAttackType,
  kPayloadHex,
  kPayloadAscii,
  kPayloadSize,
  kCredentials,
  kCommands,
  kExploits,
  kBannerSent,
  kDuration,
  kWasBanned,
};

constexpr const char* kColumnNames[] = {
    "id",          "timestamp",   "source_ip",     "source_port",  "target_port", "service",
    "attack_type", "payload_hex", "payload_ascii", "payload_size", "credentials", "commands",
    "exploits",    "banner_sent", "duration",      "was_banned"};

Status bindAll(sqlite::Statement& st, const Attack& a, const std::string& timestamp,
               const std::string& creds, const std::string& commands, const std::string& exploits) {
  Status s;
  auto bindOptionalJSON = [&](int idx, const std::string& v) {
    return v.empty() ? st.BindNull(idx) : st.BindBlob(idx, v);
  };
  if (!(s = st.BindText(1, a.ID))) return s;
  if (!(s = st.BindText(2, timestamp))) return s;
  if (!(s = st.BindText(3, a.SourceIP))) return s;
  if (!(s = st.BindInt64(4, a.SourcePort))) return s;
  if (!(s = st.BindInt64(5, a.TargetPort))) return s;
  if (!(s = st.BindText(6, a.Service))) return s;
  if (!(s = st.BindText(7, a.AttackType))) return s;
  if (!(s = st.BindText(8, a.PayloadHex))) return s;
  if (!(s = st.BindText(9, a.PayloadASCII))) return s;
  if (!(s = st.BindInt64(10, a.PayloadSize))) return s;
  if (!(s = bindOptionalJSON(11, creds))) return s;
  if (!(s = bindOptionalJSON(12, commands))) return s;
  if (!(s = bindOptionalJSON(13, exploits))) return s;
  if (!(s = st.BindText(14, a.BannerSent))) return s;
  if (!(s = st.BindDouble(15, a.Duration))) return s;
  return st.BindInt64(16, a.WasBanned ? 1 : 0);
}

Result<Attack> scanAttack(const sqlite::Statement& st) {
  for (int c : {kId, kTimestamp, kSourceIp, kTargetPort, kService, kAttackType, kPayloadHex,
                kPayloadAscii}) {
    if (st.IsNull(c)) {
      return Fail(core::Errorf("failed to read column {}: unexpected NULL", kColumnNames[c]));
    }
  }
  Attack a;
  a.ID = st.ColumnText(kId);
  const std::string ts = st.ColumnText(kTimestamp);
  auto t = ParseTimestamp(ts);
  if (!t) return Fail(Error::Wrap("failed to read column timestamp", t.error()));
  a.Timestamp = *t;
  a.SourceIP = st.ColumnText(kSourceIp);
  a.SourcePort = static_cast<int>(st.ColumnInt64(kSourcePort));
  a.TargetPort = static_cast<int>(st.ColumnInt64(kTargetPort));
  a.Service = st.ColumnText(kService);
  a.AttackType = st.ColumnText(kAttackType);
  a.PayloadHex = st.ColumnText(kPayloadHex);
  a.PayloadASCII = st.ColumnText(kPayloadAscii);
  a.PayloadSize = static_cast<int>(st.ColumnInt64(kPayloadSize));
  a.BannerSent = st.ColumnText(kBannerSent);
  a.Duration = st.ColumnDouble(kDuration);
  a.WasBanned = !st.IsNull(kWasBanned) && st.ColumnInt64(kWasBanned) == 1;

  // Undecodable JSON in these columns is not an error: the record just goes without.
  if (const std::string creds = st.ColumnText(kCredentials); !creds.empty()) {
    if (auto c = attack::UnmarshalCredentials(creds)) a.Credentials = std::move(*c);
  }
  if (const std::string cmds = st.ColumnText(kCommands); !cmds.empty()) {
    if (auto l = attack::UnmarshalStringList(cmds)) a.Commands = std::move(*l);
  }
  if (const std::string ex = st.ColumnText(kExploits); !ex.empty()) {
    if (auto l = attack::UnmarshalStringList(ex)) a.Exploits = std::move(*l);
  }
  return a;
}

}  // namespace

namespace {

std::string formatTimestampAt(core::Time t, int off, const char* zone);

std::string storedTimestamp(core::Time t) { return formatTimestampAt(t, 0, "UTC"); }

}  // namespace

std::string FormatTimestamp(core::Time t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  const auto zone = os::LocalZoneAt(static_cast<std::int64_t>(secs));
  return formatTimestampAt(t, zone.OffsetSeconds, zone.Abbreviation.c_str());
}

namespace {

std::string formatTimestampAt(core::Time t, int off, const char* zone) {
  const core::CivilTime c = core::ToCivil(t, off);
  std::string frac;
  if (c.Nanos != 0) {
    frac = fmt::format(".{:09d}", c.Nanos);
    while (frac.back() == '0') frac.pop_back();
  }
  const int a = off < 0 ? -off : off;
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}{} {}{:02d}{:02d} {}", c.Year,
                     c.Month, c.Day, c.Hour, c.Minute, c.Second, frac, off < 0 ? '-' : '+',
                     a / 3600, (a / 60) % 60, zone);
}

}  // namespace

Result<core::Time> ParseTimestamp(std::string_view s) {
  using namespace std::chrono;
  auto bad = [&] { return Fail(core::Errorf("cannot parse \"{}\" as a stored time", s)); };
  int Y, M, D, h, m, sec;
  if (!core::ReadDigits(s, 0, 4, Y) || s.size() < 19 || s[4] != '-' ||
      !core::ReadDigits(s, 5, 2, M) || s[7] != '-' || !core::ReadDigits(s, 8, 2, D) ||
      s[10] != ' ' || !core::ReadDigits(s, 11, 2, h) || s[13] != ':' ||
      !core::ReadDigits(s, 14, 2, m) || s[16] != ':' || !core::ReadDigits(s, 17, 2, sec)) {
    return bad();
  }
  size_t p = 19;
  long nanos = 0;
  if (p < s.size() && s[p] == '.') {
    p++;
    int n = 0;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
      if (n == 9) return bad();
      nanos = nanos * 10 + (s[p] - '0');
      n++;
      p++;
    }
    if (n == 0) return bad();
    for (; n < 9; n++) nanos *= 10;
  }
  int oh, om;
  if (p + 6 > s.size() || s[p] != ' ' || (s[p + 1] != '+' && s[p + 1] != '-') ||
      !core::ReadDigits(s, p + 2, 2, oh) || !core::ReadDigits(s, p + 4, 2, om)) {
    return bad();
  }
  const int off = (oh * 3600 + om * 60) * (s[p + 1] == '-' ? -1 : 1);
  p += 6;
  // What follows, the zone's abbreviation and a monotonic reading, carries no calendar meaning.
  if (p != s.size() && s[p] != ' ') return bad();
  const year_month_day ymd{year{Y}, month{static_cast<unsigned>(M)}, day{static_cast<unsigned>(D)}};
  if (!ymd.ok() || h > 23 || m > 59 || sec > 59 || om > 59) return bad();
  return time_point_cast<nanoseconds>(sys_days{ymd}) + hours(h) + minutes(m) + seconds(sec) +
         nanoseconds(nanos) - seconds(off);
}

SQLiteStore::SQLiteStore(std::string path) : path_(std::move(path)) {}

SQLiteStore::~SQLiteStore() { (void)Close(); }

Result<std::unique_ptr<SQLiteStore>> SQLiteStore::NewSQLiteStore(const std::string& dataDir) {
  if (auto s = platform::CreateDataDir(dataDir); !s) {
    return Fail(Error::Wrap("failed to create data directory", s.error()));
  }
  const std::string path = (std::filesystem::path(dataDir) / "attacks.db").string();
  bool damaged = false;
  auto store = open(path, damaged);
  if (store || !damaged) return store;
  // A file SQLite cannot read would keep the agent from starting, and with it from banning
  // anyone. It is kept beside the new store for whoever wants to look into it.
  auto aside = setAside(path);
  if (!aside) return Fail(store.error());
  core::Logf("Warning: attack store {} is damaged ({}); kept as {}, starting an empty store", path,
             store.error().text(), *aside);
  return open(path, damaged);
}

Result<std::unique_ptr<SQLiteStore>> SQLiteStore::open(const std::string& path, bool& damaged) {
  std::unique_ptr<SQLiteStore> store(new SQLiteStore(path));
  if (auto s = store->attach(damaged); !s) return Fail(s.error());
  return store;
}

Status SQLiteStore::attach(bool& damaged) {
  auto db = sqlite::Database::Open(path_);
  if (!db) return Fail(Error::Wrap("failed to open database", db.error()));
  // The busy timeout comes first so that switching the journal mode waits for other readers.
  Status s = db->SetBusyTimeout(5000);
  if (s) s = db->Exec("PRAGMA journal_mode=WAL");
  if (s) s = db->Exec("PRAGMA synchronous=NORMAL");
  // The checkpoints run in the background (see the header). Without their connection, the
  // writing one checkpoints every 10,000 journal pages rather than every 1,000: each insert
  // touches five pages, and that keeps the sync off most inserts without letting the journal
  // grow far.
  auto checkpointDb = sqlite::Database::Open(path_);
  if (s)
    s = db->Exec(checkpointDb ? "PRAGMA wal_autocheckpoint=0" : "PRAGMA wal_autocheckpoint=10000");
  if (!s) {
    damaged = db->FileDamaged();
    return Fail(Error::Wrap("failed to open database", s.error()));
  }

  db_ = std::move(*db);
  if (checkpointDb) startCheckpointer(std::move(*checkpointDb));
  if (auto m = migrate(); !m) {
    damaged = db_.FileDamaged();
    detach();
    return Fail(Error::Wrap("failed to run migrations", m.error()));
  }
  if (auto p = prepare(); !p) {
    damaged = db_.FileDamaged();
    detach();
    return Fail(Error::Wrap("failed to open database", p.error()));
  }
  return {};
}

void SQLiteStore::detach() {
  stopCheckpointer();
  for (auto* st : {&insert_, &recent_, &unsynced_, &markSynced_, &deleteSynced_, &deleteUnsynced_,
                   &countUnsynced_, &deleteOldestUnsynced_}) {
    *st = sqlite::Statement();
  }
  (void)db_.Close();
}

Status SQLiteStore::ready() {
  if (closed_) return Fail("database is closed");
  if (db_.IsOpen() && db_.FileMoved()) leaveMovedFile();
  if (!db_.IsOpen()) {
    if (auto s = reopen(); !s) return s;
  }
  if (!carried_.empty()) return insertCarried();
  return {};
}

void SQLiteStore::leaveMovedFile() {
  stopCheckpointer();
  // What the platform has not acknowledged would be lost with the old file; what it has
  // acknowledged may go.
  auto rows = listLocked(unsynced_, std::numeric_limits<int>::max());
  if (rows) {
    carried_.insert(carried_.end(), std::make_move_iterator(rows->begin()),
                    std::make_move_iterator(rows->end()));
  } else {
    core::Logf("Warning: attack store {}: cannot read the records not yet synced: {}", path_,
               rows.error().text());
  }
  // The journal still has the name that the file at the path will look for, and would be
  // replayed into it: emptied into the old file, then closed before anything opens the path.
  (void)db_.Exec("PRAGMA wal_checkpoint(TRUNCATE)");
  detach();
  core::Logf(
      "Warning: attack store {} was deleted or replaced while in use; opening the file now at "
      "that path and carrying over {} records not yet synced",
      path_, carried_.size());
}

Status SQLiteStore::reopen() {
  if (auto s = platform::CreateDataDir(std::filesystem::path(path_).parent_path()); !s) {
    return Fail(Error::Wrap("failed to create data directory", s.error()));
  }
  bool damaged = false;
  Status s = attach(damaged);
  if (s || !damaged) return s;
  auto aside = setAside(path_);
  if (!aside) return s;
  core::Logf("Warning: attack store {} is damaged ({}); kept as {}, starting an empty store", path_,
             s.error().text(), *aside);
  return attach(damaged);
}

Status SQLiteStore::insertCarried() {
  if (auto s = db_.Exec("BEGIN"); !s) return s;
  for (const auto& a : carried_) {
    if (auto s = insert(a); !s) {
      (void)db_.Exec("ROLLBACK");
      return s;
    }
  }
  if (auto s = db_.Exec("COMMIT"); !s) {
    (void)db_.Exec("ROLLBACK");
    return s;
  }
  carried_.clear();
  noteWrite();
  return {};
}

// Renames the file and its journal to <path>.damaged-<UTC time>[-wal]; the shared-memory index
// describes only that journal and goes. Returns the new name.
Result<std::string> SQLiteStore::setAside(const std::string& path) {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const std::string aside = fmt::format("{}.damaged-{:%Y%m%dT%H%M%SZ}", path, now);
  std::error_code ec;
  std::filesystem::rename(path, aside, ec);
  if (ec) return Fail(core::Errorf("failed to set damaged store aside: {}", ec.message()));
  std::filesystem::rename(path + "-wal", aside + "-wal", ec);
  std::filesystem::remove(path + "-shm", ec);
  return aside;
}

Status SQLiteStore::migrate() {
  for (const char* sql : {kCreateAttacks, kCreateSyncedIndex, kCreateTimestampIndex,
                          kCreateSyncState, kCreateUnsyncedIndex, kDropOldUnsyncedIndex}) {
    if (auto s = db_.Exec(sql); !s) return s;
  }
  return {};
}

// Statements are prepared once and reused: compiling the insert for every attack would cost
// more than running it.
Status SQLiteStore::prepare() {
  struct {
    sqlite::Statement* Stmt;
    const char* SQL;
  } all[] = {{&insert_, kInsert},
             {&recent_, kRecent},
             {&unsynced_, kUnsynced},
             {&markSynced_, kMarkSynced},
             {&deleteSynced_, kDeleteSynced},
             {&deleteUnsynced_, kDeleteUnsynced},
             {&countUnsynced_, kCountUnsynced},
             {&deleteOldestUnsynced_, kDeleteOldestUnsynced}};
  for (auto& [stmt, sql] : all) {
    auto p = db_.Prepare(sql);
    if (!p) return Fail(p.error());
    *stmt = std::move(*p);
  }
  return {};
}

Status SQLiteStore::SaveAttack(const Attack& attack) {
  if (attack.IsTest) return {};
  std::lock_guard conn(conn_);
  if (auto s = ready(); !s) return s;
  if (auto s = insert(attack); !s) return s;
  noteWrite();
  return {};
}

Status SQLiteStore::insert(const Attack& attack) {
  // Encoding cannot fail: texts that are not valid UTF-8 are written with U+FFFD.
  std::string creds, commands, exploits;
  if (attack.Credentials) creds = attack::MarshalCredentials(*attack.Credentials);
  if (!attack.Commands.empty()) commands = attack::MarshalStringList(attack.Commands);
  if (!attack.Exploits.empty()) exploits = attack::MarshalStringList(attack.Exploits);
  const std::string timestamp = storedTimestamp(attack.Timestamp);
  sqlite::ResetGuard reset(insert_);
  if (auto s = bindAll(insert_, attack, timestamp, creds, commands, exploits); !s) return s;
  return insert_.Run();
}

Result<std::vector<Attack>> SQLiteStore::list(sqlite::Statement& stmt, int limit) {
  std::lock_guard conn(conn_);
  if (auto s = ready(); !s) return Fail(s.error());
  return listLocked(stmt, limit);
}

Result<std::vector<Attack>> SQLiteStore::listLocked(sqlite::Statement& stmt, int limit) {
  sqlite::ResetGuard reset(stmt);
  if (auto s = stmt.BindInt64(1, limit); !s) return Fail(s.error());
  std::vector<Attack> out;
  for (;;) {
    auto row = stmt.Step();
    if (!row) return Fail(row.error());
    if (!*row) break;
    auto a = scanAttack(stmt);
    if (!a) return Fail(a.error());
    out.push_back(std::move(*a));
  }
  return out;
}

Result<std::vector<Attack>> SQLiteStore::GetRecentAttacks(int limit) {
  return list(recent_, limit);
}

Result<std::vector<Attack>> SQLiteStore::GetUnsyncedAttacks(int limit) {
  return list(unsynced_, limit);
}

Status SQLiteStore::MarkSynced(const std::vector<std::string>& ids) {
  if (ids.empty()) return {};
  std::lock_guard conn(conn_);
  if (auto s = ready(); !s) return s;
  if (auto s = db_.Exec("BEGIN"); !s) return s;
  if (auto s = markSynced(ids); !s) {
    (void)db_.Exec("ROLLBACK");
    return s;
  }
  if (auto s = db_.Exec("COMMIT"); !s) {
    // A failed commit can leave the transaction open; end it so the next write starts clean.
    (void)db_.Exec("ROLLBACK");
    return s;
  }
  noteWrite();
  return {};
}

Status SQLiteStore::markSynced(const std::vector<std::string>& ids) {
  sqlite::ResetGuard reset(markSynced_);
  for (const auto& id : ids) {
    markSynced_.Reset();
    if (auto s = markSynced_.BindText(1, id); !s) return s;
    if (auto s = markSynced_.Run(); !s) return s;
  }
  return {};
}

Result<std::int64_t> SQLiteStore::deleteOlderThan(sqlite::Statement& stmt, core::Duration age) {
  const std::string cutoff = storedTimestamp(core::Now() - age);
  std::lock_guard conn(conn_);
  if (auto s = ready(); !s) return Fail(s.error());
  sqlite::ResetGuard reset(stmt);
  if (auto s = stmt.BindText(1, cutoff); !s) return Fail(s.error());
  if (auto s = stmt.Run(); !s) return Fail(s.error());
  noteWrite();
  return db_.Changes();
}

Result<std::int64_t> SQLiteStore::CleanupOld() { return deleteOlderThan(deleteSynced_, maxAge_); }

Result<std::int64_t> SQLiteStore::CleanupStaleUnsynced(core::Duration maxAge) {
  return deleteOlderThan(deleteUnsynced_, maxAge);
}

Result<std::int64_t> SQLiteStore::EnforceUnsyncedCap(std::int64_t cap) {
  std::lock_guard conn(conn_);
  if (auto s = ready(); !s) return Fail(s.error());
  std::int64_t count = 0;
  {
    sqlite::ResetGuard reset(countUnsynced_);
    auto row = countUnsynced_.Step();
    if (!row) return Fail(row.error());
    if (*row) count = countUnsynced_.ColumnInt64(0);
  }
  if (count <= cap) return 0;
  sqlite::ResetGuard reset(deleteOldestUnsynced_);
  if (auto s = deleteOldestUnsynced_.BindInt64(1, count - cap); !s) return Fail(s.error());
  if (auto s = deleteOldestUnsynced_.Run(); !s) return Fail(s.error());
  noteWrite();
  return db_.Changes();
}

void SQLiteStore::startCheckpointer(sqlite::Database db) {
  checkpointer_ = std::jthread([this, db = std::move(db)](std::stop_token stop) mutable {
    checkpointLoop(std::move(stop), std::move(db));
  });
}

void SQLiteStore::stopCheckpointer() {
  if (!checkpointer_.joinable()) return;
  checkpointer_.request_stop();
  checkpointer_.join();
}

void SQLiteStore::noteWrite() {
  bool wake = false;
  {
    std::lock_guard lock(ckptMu_);
    const std::uint64_t pending = ++writes_ - checkpointed_;
    wake = pending == 1 || pending == kCheckpointWrites;
  }
  if (wake) ckptCv_.notify_one();
}

void SQLiteStore::checkpointLoop(std::stop_token stop, sqlite::Database db) {
  // The checkpoint reads the journal and writes the file directly; a small cache is enough.
  (void)db.Exec("PRAGMA cache_size=-64");
  (void)db.Exec("PRAGMA synchronous=NORMAL");
  std::unique_lock lock(ckptMu_);
  for (;;) {
    // Asleep while nothing is written, then up to kCheckpointPeriod for more writes to gather.
    ckptCv_.wait(lock, stop, [&] { return writes_ != checkpointed_; });
    ckptCv_.wait_for(lock, stop, kCheckpointPeriod,
                     [&] { return writes_ - checkpointed_ >= kCheckpointWrites; });
    if (stop.stop_requested()) return;  // closing the last connection checkpoints anyway
    const std::uint64_t seen = writes_;
    lock.unlock();
    // PASSIVE never waits for readers or the writer: what it cannot copy now, the next does. A
    // file that has gone from its path is left to the writing connection, which replaces it.
    if (!db.FileMoved()) (void)db.Exec("PRAGMA wal_checkpoint(PASSIVE)");
    lock.lock();
    checkpointed_ = seen;
  }
}

Status SQLiteStore::Close() {
  std::lock_guard conn(conn_);
  // Under conn_: an operation that replaces a moved file starts a checkpointer of its own.
  stopCheckpointer();
  closed_ = true;
  for (auto* st : {&insert_, &recent_, &unsynced_, &markSynced_, &deleteSynced_, &deleteUnsynced_,
                   &countUnsynced_, &deleteOldestUnsynced_}) {
    *st = sqlite::Statement();
  }
  return db_.Close();
}

Result<std::string> SQLiteStore::UnsyncedQueryPlan() {
  std::lock_guard conn(conn_);
  if (auto s = ready(); !s) return Fail(s.error());
  auto plan = db_.Prepare("EXPLAIN QUERY PLAN " + unsynced_.SQL());
  if (!plan) return Fail(plan.error());
  if (auto s = plan->BindInt64(1, 100); !s) return Fail(s.error());
  std::string out;
  for (;;) {
    auto row = plan->Step();
    if (!row) return Fail(row.error());
    if (!*row) break;
    if (!out.empty()) out += "; ";
    out += plan->ColumnText(3);
  }
  return out;
}

}  // namespace mirelock::storage
