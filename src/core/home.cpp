/*
 * Finds the home folder, treating an empty HOME as unset and returning nullopt when the password
 * entry has no directory.
 */
#include "core/home.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace qm {

std::optional<std::filesystem::path> home_directory() {
  if (const char* home = std::getenv("HOME"); home && home[0] != '\0') return home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir && entry->pw_dir[0]) {
    return entry->pw_dir;
  }
  return std::nullopt;
}

}  // namespace qm
