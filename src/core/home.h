// The user's home folder and name, as the programs of this user see them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace qm {

// $HOME when set, else the password database's entry for this user.
std::optional<std::filesystem::path> home_directory();

// The password database's home folder for this user, whatever $HOME says.
std::optional<std::filesystem::path> account_home_directory();

// This user's login name from the password database, else $USER.
std::optional<std::string> local_user_name();

}  // namespace qm
