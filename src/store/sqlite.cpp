/*
 * Wraps the SQLite C calls behind Database and Statement and turns their result codes into Result
 * values carrying SQLite's message. A connection is opened, a statement is prepared on it, bound,
 * stepped, and its columns are read while step reports a row. Each Statement borrows the raw
 * connection pointer for its error texts, so the Database must outlive it. The checked column
 * readers compare the stored type before they fetch anything.
 */
#include "store/sqlite.h"

#include <fmt/format.h>

namespace qm {
namespace {

std::string_view column_type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

Result<> expect_type(const Statement& row, int column, int type) {
  // SQLite converts silently on a mismatched read, so an integer 22 fetched as text would come
  // back as "22"; comparing the type first turns that into an error.
  if (row.column_type(column) == type) return {};
  return fail(fmt::format("Invalid column type {} at index: {}, name: {}",
                          column_type_name(row.column_type(column)), column,
                          row.column_name(column)));
}

}  // namespace

Result<std::string> text_column(const Statement& row, int column) {
  TRY(expect_type(row, column, SQLITE_TEXT));
  return row.text(column);
}

Result<std::optional<std::string>> optional_text_column(const Statement& row, int column) {
  if (row.column_type(column) == SQLITE_NULL) return std::optional<std::string>();
  return TRY(text_column(row, column));
}

Result<std::int64_t> integer_column(const Statement& row, int column) {
  TRY(expect_type(row, column, SQLITE_INTEGER));
  return row.integer(column);
}

Result<std::uint16_t> port_column(const Statement& row, int column) {
  const auto port = TRY(integer_column(row, column));
  // The check comes before the narrowing cast, which would turn 65537 into 1. A bind_port of 70000
  // at column 5 fails with "Integral value out of range at index: 5, name: bind_port: 70000".
  if (port < 0 || port > 65535) {
    return fail(fmt::format("Integral value out of range at index: {}, name: {}: {}", column,
                            row.column_name(column), port));
  }
  return static_cast<std::uint16_t>(port);
}

Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's text may be gone by the time of
  // step. Only the first bind failure is kept.
  if (sqlite3_bind_text(m_stmt.get(), index, text.data(), static_cast<int>(text.size()),
                        SQLITE_TRANSIENT) != SQLITE_OK &&
      !m_bind_error) {
    m_bind_error = sqlite3_errmsg(m_db);
  }
  return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& text) {
  return text ? bind(index, std::string_view(*text)) : bind_null(index);
}

Statement& Statement::bind(int index, std::int64_t number) {
  if (sqlite3_bind_int64(m_stmt.get(), index, number) != SQLITE_OK && !m_bind_error) {
    m_bind_error = sqlite3_errmsg(m_db);
  }
  return *this;
}

Statement& Statement::bind_null(int index) {
  if (sqlite3_bind_null(m_stmt.get(), index) != SQLITE_OK && !m_bind_error) {
    m_bind_error = sqlite3_errmsg(m_db);
  }
  return *this;
}

Result<bool> Statement::step() {
  // Nothing clears m_bind_error, so a statement with a failed bind never executes.
  if (m_bind_error) return fail(*m_bind_error);
  const int rc = sqlite3_step(m_stmt.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(sqlite3_errmsg(m_db));
}

Result<int> Statement::run() {
  while (TRY(step())) {
  }
  return sqlite3_changes(m_db);
}

std::string Statement::column_name(int column) const {
  const char* name = sqlite3_column_name(m_stmt.get(), column);
  return name ? name : "";
}

std::string Statement::text(int column) const {
  const auto* data = sqlite3_column_text(m_stmt.get(), column);
  // The size is asked for after the text, because fetching the text may convert the value and
  // change its byte count.
  const int size = sqlite3_column_bytes(m_stmt.get(), column);
  return data ? std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size))
              : std::string();
}

Result<Database> Database::open(const std::filesystem::path& path,
                                std::chrono::milliseconds busy_timeout) {
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  // Ownership is taken before rc is examined: SQLite can return a handle even when opening fails,
  // and that handle must still be closed.
  Database db(raw);
  if (rc != SQLITE_OK) {
    return fail(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
  }
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, static_cast<int>(busy_timeout.count()));
  return db;
}

Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(m_db.get(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
      SQLITE_OK) {
    return fail(sqlite3_errmsg(m_db.get()));
  }
  return Statement(m_db.get(), stmt);
}

Result<> Database::exec(std::string_view sql) {
  // sqlite3_exec needs a terminating NUL, which a string_view does not promise.
  const std::string script(sql);
  char* message = nullptr;
  if (sqlite3_exec(m_db.get(), script.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : sqlite3_errmsg(m_db.get());
    sqlite3_free(message);
    return fail(text);
  }
  return {};
}

}  // namespace qm
