// A thin owner of one SQLite connection and its prepared statements.
//
//   auto db = TRY(Database::open(path, std::chrono::milliseconds(5000)));
//   auto stmt = TRY(db.prepare("SELECT name FROM servers WHERE id = ?1"));
//   stmt.bind(1, id);
//   while (TRY(stmt.step())) use(stmt.text(0));
//
// Errors come back as SQLite's own message text; callers wrap it in their sentence
// ("Could not read server: {}"). Values only ever reach SQL as bound parameters.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace qm {

class Statement {
 public:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : m_db(db), m_stmt(stmt) {}

  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const std::string& text) {
    return bind(index, std::string_view(text));
  }
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const std::optional<std::string>& text);
  Statement& bind(int index, std::int64_t number);
  Statement& bind_null(int index);

  // True when a row is ready, false when the statement has finished.
  [[nodiscard]] Result<bool> step();
  // Runs to completion; the number of rows changed.
  [[nodiscard]] Result<int> run();

  int column_type(int column) const { return sqlite3_column_type(m_stmt.get(), column); }
  std::string column_name(int column) const;
  std::string text(int column) const;
  std::int64_t integer(int column) const { return sqlite3_column_int64(m_stmt.get(), column); }

 private:
  struct Finalize {
    void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
  };
  sqlite3* m_db;
  std::unique_ptr<sqlite3_stmt, Finalize> m_stmt;
  // A bind failure is kept and reported by the next step, so calls can be chained.
  std::optional<std::string> m_bind_error;
};

class Database {
 public:
  [[nodiscard]] static Result<Database> open(const std::filesystem::path& path,
                                             std::chrono::milliseconds busy_timeout);

  [[nodiscard]] Result<Statement> prepare(std::string_view sql);
  // Runs a script of several statements.
  [[nodiscard]] Result<> exec(std::string_view sql);

  sqlite3* handle() { return m_db.get(); }

 private:
  struct Close {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
  };
  explicit Database(sqlite3* db) : m_db(db) {}
  std::unique_ptr<sqlite3, Close> m_db;
};

}  // namespace qm
