// The user's home folder: $HOME when set, else the password database's entry for this user.
#pragma once

#include <filesystem>
#include <optional>

namespace qm {

std::optional<std::filesystem::path> home_directory();

}  // namespace qm
