/*
 * Wraps SQLite statements and transactions in objects that clean up after themselves and report
 * failures as results. A Statement is prepared, bound, stepped and read; binding errors are held
 * back until step. Inside a ReusedStatements scope, prepare borrows a finished statement with the
 * same connection and text, and the Statement's destructor returns it. The innermost scope is
 * found through a thread-local pointer, so scopes have to end on their own thread in reverse order
 * of creation.
 */
#include "core/library/sql.h"

#include <sqlite3.h>

#include <limits>
#include <memory>
#include <string>

namespace lumetto::library {

DbError db_error(sqlite3* db) { return DbError{sqlite3_extended_errcode(db), sqlite3_errmsg(db)}; }

CoreResult<void> exec(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  DbError error{rc, message ? message : sqlite3_errstr(rc)};
  sqlite3_free(message);
  // A failed batch may leave its BEGIN open; the step must not half-commit later.
  if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  return fail(std::move(error));
}

namespace {
thread_local ReusedStatements* current_scope = nullptr;
}  // namespace

// One prepared statement of a scope. The scope owns it until it ends; if the statement is lent at
// that moment, ownership passes to the borrowing Statement. It starts as lent because prepare
// creates it for immediate use.
struct ReusedStatements::Kept {
  sqlite3* db;
  std::string sql;
  sqlite3_stmt* stmt;
  bool lent = true;
  bool orphaned = false;  // its scope ended while it was lent: the statement frees it
};

ReusedStatements::ReusedStatements() : outer_(current_scope) { current_scope = this; }

ReusedStatements::~ReusedStatements() {
  current_scope = outer_;
  for (std::unique_ptr<Kept>& kept : kept_) {
    if (kept->lent) {
      kept->orphaned = true;
      // Gives up ownership without freeing, since the borrower still points here and will delete
      // it.
      kept.release();
    } else {
      sqlite3_finalize(kept->stmt);
    }
  }
}

CoreResult<Statement> Statement::prepare(sqlite3* db, std::string_view sql) {
  ReusedStatements* scope = current_scope;
  if (scope) {
    for (const std::unique_ptr<ReusedStatements::Kept>& kept : scope->kept_) {
      // A lent statement is passed over, so two live Statements with the same text get separate
      // cursors and bindings. Only the innermost scope is searched.
      if (!kept->lent && kept->db == db && kept->sql == sql) {
        kept->lent = true;
        return Statement(db, kept->stmt, kept.get());
      }
    }
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(db_error(db));
  }
  if (!scope) return Statement(db, stmt);
  scope->kept_.push_back(std::make_unique<ReusedStatements::Kept>(
      ReusedStatements::Kept{db, std::string(sql), stmt}));
  return Statement(db, stmt, scope->kept_.back().get());
}

// The source is left with null pointers, so its destructor finalizes null, which SQLite ignores,
// and does not return the borrowed statement a second time.
Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(other.stmt_), kept_(other.kept_), bind_rc_(other.bind_rc_) {
  other.stmt_ = nullptr;
  other.kept_ = nullptr;
}

Statement::~Statement() {
  if (!kept_) {
    sqlite3_finalize(stmt_);
  } else if (kept_->orphaned) {
    sqlite3_finalize(stmt_);
    delete kept_;
  } else {
    // Ready for the next borrower: no pending read, no old values.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    kept_->lent = false;
  }
}

void Statement::note_bind(int rc) {
  // Keeps the first failure, so a later successful bind in the chain cannot hide it.
  if (rc != SQLITE_OK && bind_rc_ == SQLITE_OK) bind_rc_ = rc;
}

Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text at once, so the caller's buffer may go away before
  // the step.
  note_bind(
      sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  note_bind(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Statement& Statement::bind_null(int index) {
  note_bind(sqlite3_bind_null(stmt_, index));
  return *this;
}

Statement& Statement::bind_optional(int index, const std::optional<std::string_view>& text) {
  return text ? bind(index, *text) : bind_null(index);
}

CoreResult<bool> Statement::step() {
  if (bind_rc_ != SQLITE_OK) return fail(DbError{bind_rc_, sqlite3_errstr(bind_rc_)});
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(db_error(db_));
}

CoreResult<void> Statement::run() {
  while (true) {
    auto row = step();
    if (!row) return fail(std::move(row).error());
    if (!*row) return {};
  }
}

// SQLite counts per connection, not per statement: read this before another statement on the same
// connection changes rows.
int Statement::changes() const { return sqlite3_changes(db_); }

void Statement::reset() { sqlite3_reset(stmt_); }

bool Statement::is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

DbError Statement::column_error(int column, std::string_view wanted) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return DbError{SQLITE_MISMATCH, "column " + std::to_string(column) + " (" + (name ? name : "?") +
                                      ") is not " + std::string(wanted)};
}

CoreResult<std::string> Statement::text(int column) const {
  // The type is checked before reading because SQLite would otherwise convert, for example, the
  // integer 5 to the text "5" and hide the mismatch.
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return fail(column_error(column, "text"));
  auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // The byte count is asked for after the text, so it matches the UTF-8 form, and it preserves
  // zero bytes inside the value.
  return std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

CoreResult<std::optional<std::string>> Statement::optional_text(int column) const {
  // Null is a successful, empty result here, while a value of another type is still an error.
  if (is_null(column)) return std::optional<std::string>();
  auto value = text(column);
  if (!value) return fail(std::move(value).error());
  return std::optional<std::string>(std::move(*value));
}

CoreResult<std::int64_t> Statement::integer(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) {
    return fail(column_error(column, "an integer"));
  }
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

CoreResult<std::optional<std::int64_t>> Statement::optional_integer(int column) const {
  if (is_null(column)) return std::optional<std::int64_t>();
  auto value = integer(column);
  if (!value) return fail(std::move(value).error());
  return std::optional<std::int64_t>(*value);
}

CoreResult<std::uint32_t> Statement::u32(int column) const {
  auto value = integer(column);
  if (!value) return fail(std::move(value).error());
  // Both ends are checked before narrowing: -1 and 4294967296 give an error instead of wrapping to
  // 4294967295 and 0.
  if (*value < 0 || *value > std::numeric_limits<std::uint32_t>::max()) {
    return fail(column_error(column, "an unsigned 32-bit number"));
  }
  return static_cast<std::uint32_t>(*value);
}

CoreResult<Transaction> Transaction::begin(sqlite3* db) {
  if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return fail(db_error(db));
  }
  return Transaction(db);
}

Transaction::~Transaction() {
  // The pointer is null after a commit or a move. The autocommit check covers a transaction that
  // has already ended, for example through the rollback in exec.
  if (db_ && !sqlite3_get_autocommit(db_)) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

CoreResult<void> Transaction::commit() {
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return fail(db_error(db_));  // still open: the destructor rolls it back
  }
  // Disarms the destructor, which could otherwise roll back a later transaction on the same
  // connection.
  db_ = nullptr;
  return {};
}

}  // namespace lumetto::library
