// The error object the page receives for a failed command.
//
// Command bodies fail with plain texts. A few texts start with a fixed prefix that asks the page
// to react in a structured way (unlock the vault, confirm a host key, resolve an upload conflict);
// to_error_object() turns any text into the object, and never fails.
//
// The prefixes are listed here and nowhere else. Text that comes from a server goes through
// without_structured_prefixes() before it can become an error, so that no server can make the
// page ask for the master password or a host-key decision.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "core/json_fwd.h"

namespace qm {

// Followed by a JSON payload.
inline constexpr std::string_view kHostKeyMismatchPrefix = "HOST_KEY_MISMATCH:";
inline constexpr std::string_view kHostKeyUnknownPrefix = "HOST_KEY_UNKNOWN:";
inline constexpr std::string_view kUploadConflictPrefix = "UPLOAD_CONFLICT:";
// Followed by a message (the vault's sentences are in vault/vault_errors.h).
inline constexpr std::string_view kMasterPasswordSetupRequiredPrefix =
    "MASTER_PASSWORD_SETUP_REQUIRED:";
inline constexpr std::string_view kMasterPasswordRequiredPrefix = "MASTER_PASSWORD_REQUIRED:";
inline constexpr std::string_view kMasterPasswordInvalidPrefix = "MASTER_PASSWORD_INVALID:";

inline constexpr std::array<std::string_view, 6> kStructuredErrorPrefixes{
    kHostKeyMismatchPrefix,        kHostKeyUnknownPrefix,
    kUploadConflictPrefix,         kMasterPasswordSetupRequiredPrefix,
    kMasterPasswordRequiredPrefix, kMasterPasswordInvalidPrefix};

Json to_error_object(std::string_view error_text);

// Whether the text asks the page for a structured reaction (it begins with one of the prefixes
// above), so wrappers must pass it on unchanged.
bool is_structured_error(std::string_view error_text);

// The text with every structured prefix removed wherever it stands, including one that only
// appears once another is removed ("HOST_KEY_HOST_KEY_UNKNOWN:UNKNOWN:" leaves nothing).
[[nodiscard]] std::string without_structured_prefixes(std::string_view text);

}  // namespace qm
