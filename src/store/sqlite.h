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
#include <type_traits>
#include <utility>
#include <vector>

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

// Typed reads of one column of the current row. A value of another type fails with
// "Invalid column type {} at index: {}, name: {}", which callers wrap in their "Could not
// decode …" sentence.
[[nodiscard]] Result<std::string> text_column(const Statement& row, int column);
[[nodiscard]] Result<std::optional<std::string>> optional_text_column(const Statement& row,
                                                                      int column);
[[nodiscard]] Result<std::int64_t> integer_column(const Statement& row, int column);
// An integer from 0 to 65535; others fail with "Integral value out of range at index: …".
[[nodiscard]] Result<std::uint16_t> port_column(const Statement& row, int column);

// Every row of a query through `decode` (a Result<T> of the row). A failed prepare or step
// fails with `read_prefix` and SQLite's text, a row that does not decode with `decode_prefix` and
// the decoder's text ("Could not read tunnels: ", "Could not decode tunnel: ").
template <class Decode>
auto collect_rows(Result<Statement> stmt, Decode decode, std::string_view read_prefix,
                  std::string_view decode_prefix)
    -> Result<std::vector<typename std::invoke_result_t<Decode&, const Statement&>::value_type>> {
  using Row = typename std::invoke_result_t<Decode&, const Statement&>::value_type;
  if (!stmt) return fail(std::string(read_prefix) + stmt.error());
  std::vector<Row> rows;
  for (;;) {
    auto has_row = stmt->step();
    if (!has_row) return fail(std::string(read_prefix) + has_row.error());
    if (!*has_row) return rows;
    auto row = decode(std::as_const(*stmt));
    if (!row) return fail(std::string(decode_prefix) + row.error());
    rows.push_back(std::move(*row));
  }
}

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
