// Thin SQLite layer of the library: prepared statements with numbered parameters and
// transactions as guards. Values are always bound, never pasted into SQL text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/core_error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace lumetto::library {

// The connection's latest error as a Db error.
DbError db_error(sqlite3* db);

// Runs a batch of statements without parameters (schema steps, pragmas).
CoreResult<void> exec(sqlite3* db, const std::string& sql);

class Statement;

// A run of like writes on one thread (a batch of edits). While one lives, the statements
// that thread prepares are kept when done and handed out again for the same connection and
// text, so each is parsed once; and its transactions commit without waiting for the disk,
// which its end does once for all of them (the connection is in WAL mode, so an unwaited
// commit can only be lost whole, by a crash of the machine before that end). Scopes nest;
// each keeps its own.
class SqlBatch {
 public:
  SqlBatch();
  SqlBatch(const SqlBatch&) = delete;
  SqlBatch& operator=(const SqlBatch&) = delete;
  ~SqlBatch();

 private:
  friend class Statement;
  friend class Transaction;
  struct Kept;
  std::vector<std::unique_ptr<Kept>> kept_;
  std::vector<sqlite3*> unsynced_;  // connections with commits not yet on the disk
  SqlBatch* outer_;
};

class Statement {
 public:
  static CoreResult<Statement> prepare(sqlite3* db, std::string_view sql);
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  // Parameters are numbered from 1. A bind failure is reported by the next step().
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, std::int64_t value);
  Statement& bind_null(int index);
  Statement& bind_optional(int index, const std::optional<std::string_view>& text);

  // True when a row is ready, false when the statement is done.
  CoreResult<bool> step();
  // Steps to the end; for statements that return no rows.
  CoreResult<void> run();
  // Rows changed by the last run.
  int changes() const;
  // Back to the start with the bindings kept, for running a statement again.
  void reset();

  bool is_null(int column) const;
  CoreResult<std::string> text(int column) const;
  CoreResult<std::optional<std::string>> optional_text(int column) const;
  CoreResult<std::int64_t> integer(int column) const;
  CoreResult<std::optional<std::int64_t>> optional_integer(int column) const;
  CoreResult<std::uint32_t> u32(int column) const;

 private:
  Statement(sqlite3* db, sqlite3_stmt* stmt, SqlBatch::Kept* kept = nullptr)
      : db_(db), stmt_(stmt), kept_(kept) {}
  void note_bind(int rc);
  DbError column_error(int column, std::string_view wanted) const;

  sqlite3* db_;
  sqlite3_stmt* stmt_;
  SqlBatch::Kept* kept_;  // lent by a scope, or null when this statement owns stmt_
  int bind_rc_ = 0;
};

// An open write transaction; it rolls back when it goes out of scope without commit().
// It takes the write lock at the start (BEGIN IMMEDIATE): a read later turned into a write
// fails at once when another process writes, while a waiting BEGIN honours the busy time-out.
class Transaction {
 public:
  static CoreResult<Transaction> begin(sqlite3* db);
  Transaction(Transaction&& other) noexcept
      : db_(other.db_), restore_level_(other.restore_level_) {
    other.db_ = nullptr;
  }
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  CoreResult<void> commit();

 private:
  Transaction(sqlite3* db, int restore_level) : db_(db), restore_level_(restore_level) {}
  sqlite3* db_;
  int restore_level_;  // the synchronous level to put back when it ends, or -1
};

}  // namespace lumetto::library
