// The local attack store: every captured attack is kept in attacks.db (SQLite, write-ahead
// journal) until the platform acknowledges it, so nothing is lost while the platform cannot be
// reached. The command line may read the same file while the agent writes it.
//
// All operations are safe for concurrent use: the store has one connection for them, and one mutex
// lets one operation at a time use it (a SQLite connection runs one statement at a time anyway, so
// a reader/writer lock in front of it would only pretend that reads overlap). Other processes read
// the file through their own connections while the store writes. Every database error is returned;
// the lines the store writes itself are the warnings when it sets a damaged file aside and when it
// replaces a file that went away.
//
// A file deleted (or replaced) under the open store would take every later record with it: the
// connection goes on writing to a file that no longer has a name. Each operation first checks
// that the file is still the one at the path; when it is not, the store logs a warning, opens
// the file now at the path (a new one when there is none) and carries the rows not yet synced
// over into it.
//
// Checkpoints (copying the journal back into the file, with a disk sync) run on a thread and a
// connection of the store's own, so that no write waits for one: after kCheckpointWrites
// writes, or kCheckpointPeriod after the first write since the last checkpoint. When that second
// connection cannot be opened, the writing connection checkpoints as it commits instead.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "attack/attack.h"
#include "core/duration.h"
#include "core/error.h"
#include "core/time.h"
#include "storage/sqlite.h"

namespace mirelock::storage {

// How long synced rows remain.
inline constexpr std::chrono::hours defaultMaxAge{7 * 24};
// When the background checkpoint runs (see above).
inline constexpr std::uint64_t kCheckpointWrites = 500;
inline constexpr std::chrono::seconds kCheckpointPeriod{1};

// The stored text of a time: local zone, "2026-03-30 16:11:23.5 +0200 CEST" (fraction without
// trailing zeros, left out when zero). Texts of this layout sort chronologically.
std::string FormatTimestamp(core::Time t);
// Reads that layout back; a trailing monotonic reading (" m=+12.345") and the zone's
// abbreviation are ignored, the numeric offset decides.
core::Result<core::Time> ParseTimestamp(std::string_view text);

class SQLiteStore {
 public:
  // Creates dataDir (0700) when missing, opens or creates <dataDir>/attacks.db and applies the
  // schema. A file that SQLite finds damaged or not a database is renamed to
  // attacks.db.damaged-<UTC time> (with its journal) and an empty store takes its place.
  // Errors: "failed to create data directory: ...", "failed to open database: ...",
  // "failed to run migrations: ...".
  static core::Result<std::unique_ptr<SQLiteStore>> NewSQLiteStore(const std::string& dataDir);

  ~SQLiteStore();
  SQLiteStore(const SQLiteStore&) = delete;
  SQLiteStore& operator=(const SQLiteStore&) = delete;

  // Inserts one row; a row with the same id stays as it is. Test attacks are not stored.
  core::Status SaveAttack(const attack::Attack& attack);
  // The newest `limit` rows, newest first.
  core::Result<std::vector<attack::Attack>> GetRecentAttacks(int limit);
  // The oldest `limit` unsynced rows, oldest first.
  core::Result<std::vector<attack::Attack>> GetUnsyncedAttacks(int limit);
  // Marks the rows synced, all or none; unknown ids are not an error.
  core::Status MarkSynced(const std::vector<std::string>& ids);
  // Deletes synced rows older than defaultMaxAge; returns how many.
  core::Result<std::int64_t> CleanupOld();
  // Deletes unsynced rows older than maxAge; returns how many.
  core::Result<std::int64_t> CleanupStaleUnsynced(core::Duration maxAge);
  // Deletes the oldest unsynced rows beyond cap; returns how many.
  core::Result<std::int64_t> EnforceUnsyncedCap(std::int64_t cap);
  // Closes the database; operations after Close fail.
  core::Status Close();

  // How SQLite runs GetUnsyncedAttacks on the current file: the details of EXPLAIN QUERY PLAN
  // for its statement, joined by "; " (for the tests and the benchmark that check the index).
  core::Result<std::string> UnsyncedQueryPlan();

  const std::string& path() const { return path_; }

 private:
  explicit SQLiteStore(std::string path);
  // Opens the file and applies the schema; `damaged` tells whether a failure was SQLite
  // finding the file unreadable.
  static core::Result<std::unique_ptr<SQLiteStore>> open(const std::string& path, bool& damaged);
  // Opens path_ as this store's connection, with its checkpointer and statements; on failure
  // leaves the store without a connection. Under conn_, or before the store is shared.
  core::Status attach(bool& damaged);
  // Ends the checkpointer, the statements and the connection.
  void detach();
  static core::Result<std::string> setAside(const std::string& path);
  core::Status migrate();
  core::Status prepare();
  core::Result<std::vector<attack::Attack>> list(sqlite::Statement& stmt, int limit);
  core::Result<std::vector<attack::Attack>> listLocked(sqlite::Statement& stmt, int limit);
  core::Result<std::int64_t> deleteOlderThan(sqlite::Statement& stmt, core::Duration age);
  core::Status markSynced(const std::vector<std::string>& ids);
  core::Status insert(const attack::Attack& attack);
  // Under conn_, before every operation: fails once closed; otherwise makes sure that the
  // connection is to the file at the path and that rows carried over from a moved file are in it.
  core::Status ready();
  // Takes the unsynced rows of a file that has moved into carried_ and closes the connection.
  void leaveMovedFile();
  // Opens the file at the path again (creating the data directory, setting a damaged file aside).
  core::Status reopen();
  core::Status insertCarried();
  void startCheckpointer(sqlite::Database db);
  void stopCheckpointer();
  void checkpointLoop(std::stop_token stop, sqlite::Database db);
  // Counts a committed write and wakes the checkpointer when one is due.
  void noteWrite();

  std::string path_;
  core::Duration maxAge_ = defaultMaxAge;
  std::mutex conn_;
  // guarded by conn_: the connection and its statements
  sqlite::Database db_;
  sqlite::Statement insert_, recent_, unsynced_, markSynced_, deleteSynced_, deleteUnsynced_,
      countUnsynced_, deleteOldestUnsynced_;
  bool closed_ = false;  // guarded by conn_: Close has run
  // guarded by conn_: unsynced rows of a file that went away, while no new file could be opened
  std::vector<attack::Attack> carried_;

  std::mutex ckptMu_;
  std::condition_variable_any ckptCv_;  // used with ckptMu_
  std::uint64_t writes_ = 0;            // guarded by ckptMu_
  std::uint64_t checkpointed_ = 0;      // guarded by ckptMu_: writes_ at the last checkpoint
  std::jthread checkpointer_;
};

}  // namespace mirelock::storage
