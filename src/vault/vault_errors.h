// The vault's sentences, written "CODE_WORD: message". Three of the code words are structured
// prefixes (core/error_object.h): the page answers them by asking for the master password.
// MASTER_PASSWORD_NOT_CONFIGURED is not, so it reaches the page as a plain message.
#pragma once

#include <string_view>

namespace qm {

inline constexpr std::string_view kMasterPasswordSetupRequired =
    "MASTER_PASSWORD_SETUP_REQUIRED: Create a master password to protect saved credentials.";
inline constexpr std::string_view kMasterPasswordRequired =
    "MASTER_PASSWORD_REQUIRED: Unlock the credential vault to continue.";
inline constexpr std::string_view kMasterPasswordInvalid =
    "MASTER_PASSWORD_INVALID: The master password is incorrect or the credential vault is "
    "damaged.";
inline constexpr std::string_view kMasterPasswordNotConfigured =
    "MASTER_PASSWORD_NOT_CONFIGURED: There is no saved credential vault to change.";

}  // namespace qm
