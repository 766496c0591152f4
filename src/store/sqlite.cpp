#include "store/sqlite.h"

namespace qm {

Statement& Statement::bind(int index, std::string_view text) {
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
