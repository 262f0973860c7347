/*
 * Wraps one SQLite connection and its prepared statements in move-only owners whose destructors
 * close or finalise their handles, and turns each non-OK result code into a core::Error carrying
 * SQLite's message. Database::Open yields a connection. Prepare gives each Statement the raw
 * connection pointer so that its errors can read that connection's message. A Statement is bound,
 * stepped with Step or Run, read by column, then Reset before reuse. Close uses close_v2, so it
 * succeeds while Statements are still alive, and the connection is freed once the last of them is
 * finalised.
 */
#include "storage/sqlite.h"

#include <sqlite3.h>

#include <utility>

namespace mirelock::storage::sqlite {
namespace {

// The error of a failed SQLite call, with the library's own message as its text.
core::Error fromSqlite(sqlite3* db, int rc) {
  // The connection's message is used only when its latest error code equals rc; otherwise that
  // message could describe an earlier call, so the generic text for rc is used instead.
  if (db != nullptr && sqlite3_errcode(db) == rc) return core::Error(sqlite3_errmsg(db));
  return core::Error(sqlite3_errstr(rc));
}

}  // namespace

Database::~Database() { (void)Close(); }

Database::Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    (void)Close();
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

core::Result<Database> Database::Open(const std::string& path) {
  sqlite3* db = nullptr;
  // The owner serialises all use of the connection, so SQLite's own mutexes are not needed.
  const int rc = sqlite3_open_v2(
      path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still allocate a handle, and that handle holds the message, so the error
    // is built before the handle is closed.
    core::Error err = fromSqlite(db, rc);
    sqlite3_close_v2(db);
    return core::Fail(std::move(err));
  }
  // Keeps result codes primary, so the sqlite3_errcode comparison in fromSqlite matches the codes
  // that calls return.
  sqlite3_extended_result_codes(db, 0);
  return Database(db);
}

core::Status Database::Exec(const char* sql) {
  char* msg = nullptr;
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    // The message from sqlite3_exec is allocated by SQLite, so it is copied into the Error before
    // sqlite3_free releases it.
    core::Error err(msg != nullptr ? msg : sqlite3_errstr(rc));
    sqlite3_free(msg);
    return core::Fail(std::move(err));
  }
  return {};
}

core::Result<Statement> Database::Prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The explicit length means the view need not be null-terminated; only the first statement in
  // sql is compiled, because the tail is ignored.
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                    SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) return core::Fail(fromSqlite(db_, rc));
  return Statement(db_, stmt);
}

core::Status Database::SetBusyTimeout(int milliseconds) {
  const int rc = sqlite3_busy_timeout(db_, milliseconds);
  if (rc != SQLITE_OK) return core::Fail(fromSqlite(db_, rc));
  return {};
}

std::int64_t Database::Changes() const { return sqlite3_changes64(db_); }

bool Database::FileDamaged() const {
  if (db_ == nullptr) return false;
  // Masking with 0xff reduces an extended code to its primary code, so variants of CORRUPT still
  // count as damage.
  const int rc = sqlite3_errcode(db_) & 0xff;
  return rc == SQLITE_CORRUPT || rc == SQLITE_NOTADB;
}

bool Database::FileMoved() const {
  if (db_ == nullptr) return false;
  int moved = 0;
  // A file system that cannot tell answers "not found": then the file has not moved.
  return sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK &&
         moved != 0;
}

core::Status Database::Close() {
  if (db_ == nullptr) return {};
  // close_v2 defers the close until any statement still alive is finalised.
  const int rc = sqlite3_close_v2(db_);
  // The handle is dropped even when closing fails, so a second Close is a no-op; the error is
  // still read from the old pointer.
  sqlite3* db = std::exchange(db_, nullptr);
  if (rc != SQLITE_OK) return core::Fail(fromSqlite(db, rc));
  return {};
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

std::string Statement::SQL() const {
  const char* sql = stmt_ != nullptr ? sqlite3_sql(stmt_) : nullptr;
  return sql != nullptr ? sql : "";
}

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

core::Status Statement::check(int rc) const {
  if (rc != SQLITE_OK) return core::Fail(fromSqlite(db_, rc));
  return {};
}

core::Status Statement::BindText(int index, std::string_view value) {
  return check(
      sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

core::Status Statement::BindBlob(int index, std::string_view value) {
  return check(sqlite3_bind_blob64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT));
}

core::Status Statement::BindInt64(int index, std::int64_t value) {
  return check(sqlite3_bind_int64(stmt_, index, value));
}

core::Status Statement::BindDouble(int index, double value) {
  return check(sqlite3_bind_double(stmt_, index, value));
}

core::Status Statement::BindNull(int index) { return check(sqlite3_bind_null(stmt_, index)); }

core::Result<bool> Statement::Step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Busy, constraint and other errors all become failures; the statement then needs Reset before
  // it is run again.
  return core::Fail(fromSqlite(db_, rc));
}

core::Status Statement::Run() {
  for (;;) {
    auto row = Step();
    if (!row) return core::Fail(row.error());
    if (!*row) return {};
  }
}

void Statement::Reset() {
  // Reset alone keeps the old parameters, so clearing them makes any parameter not bound next time
  // read as NULL instead of a stale value.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

bool Statement::IsNull(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::int64_t Statement::ColumnInt64(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

double Statement::ColumnDouble(int column) const { return sqlite3_column_double(stmt_, column); }

std::string Statement::ColumnText(int column) const {
  // blob first: it returns the bytes without converting a blob value to text.
  const void* p = sqlite3_column_blob(stmt_, column);
  // Bytes are read after the pointer so the length matches the form just fetched; NULL and empty
  // values both come back as an empty string.
  const int n = sqlite3_column_bytes(stmt_, column);
  if (p == nullptr || n <= 0) return {};
  return std::string(static_cast<const char*>(p), static_cast<size_t>(n));
}

}  // namespace mirelock::storage::sqlite
