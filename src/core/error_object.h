// The error object the page receives for a failed command.
//
// Command bodies fail with plain texts. A few texts start with a fixed prefix that asks the page
// to react in a structured way (unlock the vault, confirm a host key, resolve an upload conflict);
// to_error_object() turns any text into the object, and never fails.
#pragma once

#include <string_view>

#include "core/json.h"

namespace qm {

inline constexpr std::string_view kHostKeyMismatchPrefix = "HOST_KEY_MISMATCH:";
inline constexpr std::string_view kHostKeyUnknownPrefix = "HOST_KEY_UNKNOWN:";
inline constexpr std::string_view kUploadConflictPrefix = "UPLOAD_CONFLICT:";
inline constexpr std::string_view kMasterPasswordSetupRequiredPrefix =
    "MASTER_PASSWORD_SETUP_REQUIRED:";
inline constexpr std::string_view kMasterPasswordRequiredPrefix = "MASTER_PASSWORD_REQUIRED:";
inline constexpr std::string_view kMasterPasswordInvalidPrefix = "MASTER_PASSWORD_INVALID:";

// The vault's message texts, written as "CODE_WORD: message".
inline constexpr std::string_view kMasterPasswordSetupRequired =
    "MASTER_PASSWORD_SETUP_REQUIRED: Create a master password to protect saved credentials.";
inline constexpr std::string_view kMasterPasswordRequired =
    "MASTER_PASSWORD_REQUIRED: Unlock the credential vault to continue.";
inline constexpr std::string_view kMasterPasswordInvalid =
    "MASTER_PASSWORD_INVALID: The master password is incorrect or the credential vault is "
    "damaged.";
inline constexpr std::string_view kMasterPasswordNotConfigured =
    "MASTER_PASSWORD_NOT_CONFIGURED: There is no saved credential vault to change.";

Json to_error_object(std::string_view error_text);

// Whether the text asks the page for a structured reaction (it begins with one of the prefixes
// above), so wrappers must pass it on unchanged.
bool is_structured_error(std::string_view error_text);

}  // namespace qm
