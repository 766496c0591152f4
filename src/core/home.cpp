/*
 * Answers who the current user is and where their home is from two sources, the environment and
 * the password database. home_directory() asks the environment first, local_user_name() asks it
 * last, and both share one lookup that takes the wanted passwd member as a pointer.
 */
#include "core/home.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace qm {
namespace {

// This user's entry in the password database (getpwuid_r: commands run on many threads).
template <class Field>
std::optional<std::string> account_field(Field field) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
    return std::nullopt;
  }
  const char* value = found->*field;
  if (!value || value[0] == '\0') return std::nullopt;
  // The entry's strings point into `buffer`, so the value is copied before that goes away.
  return std::string(value);
}

}  // namespace

std::optional<std::filesystem::path> home_directory() {
  if (const char* home = std::getenv("HOME"); home && home[0] != '\0') return home;
  return account_home_directory();
}

std::optional<std::filesystem::path> account_home_directory() {
  return account_field(&passwd::pw_dir);
}

std::optional<std::string> local_user_name() {
  if (auto name = account_field(&passwd::pw_name)) return name;
  if (const char* user = std::getenv("USER"); user && user[0] != '\0') return user;
  return std::nullopt;
}

}  // namespace qm
