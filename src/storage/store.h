// The local attack store: every captured attack is kept in attacks.db (SQLite, write-ahead
// journal) until the platform acknowledges it, so nothing is lost while the platform cannot be
// reached. The command line may read the same file while the agent writes it.
//
// All operations are safe for concurrent use: inserts, marks and clean-ups are serialised,
// reads share a lock, and the one connection runs one statement at a time. The store never
// logs; every database error is returned.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "attack/attack.h"
#include "core/duration.h"
#include "core/error.h"
#include "core/time.h"
#include "storage/sqlite.h"

namespace mirelock::storage {

// How long synced rows remain.
inline constexpr std::chrono::hours defaultMaxAge{7 * 24};

// The stored text of a time: local zone, "2026-03-30 16:11:23.5 +0200 CEST" (fraction without
// trailing zeros, left out when zero). Texts of this layout sort chronologically.
std::string FormatTimestamp(core::Time t);
// Reads that layout back; a trailing monotonic reading (" m=+12.345") and the zone's
// abbreviation are ignored, the numeric offset decides.
core::Result<core::Time> ParseTimestamp(std::string_view text);

class SQLiteStore {
 public:
  // Creates dataDir (0700) when missing, opens or creates <dataDir>/attacks.db and applies the
  // schema. Errors: "failed to create data directory: ...", "failed to open database: ...",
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

  const std::string& path() const { return path_; }

 private:
  SQLiteStore(std::string path, sqlite::Database db);
  core::Status migrate();
  core::Status prepare();
  core::Result<std::vector<attack::Attack>> list(sqlite::Statement& stmt, int limit);
  core::Result<std::int64_t> deleteOlderThan(sqlite::Statement& stmt, core::Duration age);
  core::Status markSynced(const std::vector<std::string>& ids);
  core::Status checkOpen() const;

  // Writes and clean-ups take it exclusively, reads shared.
  std::shared_mutex mu_;
  // Serialises use of the single connection and its statements (readers share mu_).
  std::mutex conn_;
  std::string path_;
  core::Duration maxAge_ = defaultMaxAge;
  // guarded by conn_
  sqlite::Database db_;
  sqlite::Statement insert_, recent_, unsynced_, markSynced_, deleteSynced_, deleteUnsynced_,
      countUnsynced_, deleteOldestUnsynced_;
};

}  // namespace mirelock::storage
