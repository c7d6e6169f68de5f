// Thin SQLite layer of the library: prepared statements with numbered parameters and
// transactions as guards. Values are always bound, never pasted into SQL text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/core_error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace lumetto::library {

// The connection's latest error as a Db error.
DbError db_error(sqlite3* db);

// Runs a batch of statements without parameters (schema steps, pragmas).
CoreResult<void> exec(sqlite3* db, const std::string& sql);

class Statement;

// While one lives on a thread, the statements that thread prepares are kept when done and
// handed out again for the same connection and text, so a run of like edits (a batch)
// parses each statement once. Scopes nest; each keeps its own.
class ReusedStatements {
 public:
  ReusedStatements();
  ReusedStatements(const ReusedStatements&) = delete;
  ReusedStatements& operator=(const ReusedStatements&) = delete;
  ~ReusedStatements();

 private:
  friend class Statement;
  struct Kept;
  std::vector<std::unique_ptr<Kept>> kept_;
  ReusedStatements* outer_;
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
  Statement(sqlite3* db, sqlite3_stmt* stmt, ReusedStatements::Kept* kept = nullptr)
      : db_(db), stmt_(stmt), kept_(kept) {}
  void note_bind(int rc);
  DbError column_error(int column, std::string_view wanted) const;

  sqlite3* db_;
  sqlite3_stmt* stmt_;
  ReusedStatements::Kept* kept_;  // lent by a scope, or null when this statement owns stmt_
  int bind_rc_ = 0;
};

// An open write transaction; it rolls back when it goes out of scope without commit().
// It takes the write lock at the start (BEGIN IMMEDIATE): a read later turned into a write
// fails at once when another process writes, while a waiting BEGIN honours the busy time-out.
class Transaction {
 public:
  static CoreResult<Transaction> begin(sqlite3* db);
  Transaction(Transaction&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  CoreResult<void> commit();

 private:
  explicit Transaction(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

}  // namespace lumetto::library
