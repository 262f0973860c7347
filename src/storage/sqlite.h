// A thin RAII layer over one SQLite connection and its prepared statements. Only the handle
// types are declared here so that sqlite3.h stays inside storage's .cpp files. Neither class
// is safe for concurrent use; the owner serialises access.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace mirelock::storage::sqlite {

class Statement;

class Database {
 public:
  Database() = default;
  ~Database();
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Opens (creating when missing) the database file at path for reading and writing.
  static core::Result<Database> Open(const std::string& path);

  // Runs one or more statements that take no parameters (schema, pragmas, BEGIN/COMMIT).
  core::Status Exec(const char* sql);
  core::Result<Statement> Prepare(std::string_view sql);
  core::Status SetBusyTimeout(int milliseconds);
  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  std::int64_t Changes() const;
  // True when the most recent failure was SQLite finding the file damaged or not a database
  // at all (as opposed to a full disk, a lock or a missing permission).
  bool FileDamaged() const;
  // True when the file this connection opened is no longer at its path (deleted, or another
  // file put there); the connection then works on a file that nobody else will see.
  bool FileMoved() const;

  // Closes the connection; a second Close does nothing.
  core::Status Close();
  bool IsOpen() const { return db_ != nullptr; }

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement() = default;
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters are numbered from 1; the value is copied by SQLite.
  core::Status BindText(int index, std::string_view value);
  core::Status BindBlob(int index, std::string_view value);
  core::Status BindInt64(int index, std::int64_t value);
  core::Status BindDouble(int index, double value);
  core::Status BindNull(int index);

  // Advances: true when a row is available, false when the statement is done.
  core::Result<bool> Step();
  // Step until done, for statements that return no rows.
  core::Status Run();
  // Makes the statement ready to run again and clears its parameters.
  void Reset();

  // Columns are numbered from 0 and valid after Step returned true.
  bool IsNull(int column) const;
  std::int64_t ColumnInt64(int column) const;
  double ColumnDouble(int column) const;
  // The value as bytes, whether stored as text or as a blob.
  std::string ColumnText(int column) const;

  bool IsPrepared() const { return stmt_ != nullptr; }
  // The text the statement was prepared from.
  std::string SQL() const;

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  core::Status check(int rc) const;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// Resets a statement when the scope ends, so an early return never leaves it mid-run.
class ResetGuard {
 public:
  explicit ResetGuard(Statement& s) : s_(s) {}
  ~ResetGuard() { s_.Reset(); }
  ResetGuard(const ResetGuard&) = delete;
  ResetGuard& operator=(const ResetGuard&) = delete;

 private:
  Statement& s_;
};

}  // namespace mirelock::storage::sqlite
