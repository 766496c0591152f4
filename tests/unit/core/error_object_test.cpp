/*
 * Checks how error texts with a known prefix become JSON error objects, and how those prefixes are
 * stripped. to_error_object is run over a table of texts, where a recognised prefix with a fitting
 * payload gives its own kind, and other text gives kind "message" with the text unchanged. The
 * later tests walk kStructuredErrorPrefixes, so that detection, conversion and removal are held to
 * the same list. The two host key constants serve both as expected results and as material for
 * input texts.
 */
#include "core/error_object.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "vault/vault_errors.h"

namespace qm {
namespace {

// One row of the conversion table: the name labels a failure, text is the input and expected is
// the whole object, so surplus fields in the result also fail.
struct Case {
  const char* name;
  std::string text;
  Json expected;
};

Json message(std::string_view kind, std::string_view text) {
  return Json{{"kind", kind}, {"message", text}};
}

// Holds a key, "extra", that kMismatch lacks, so a conversion that copied the payload through
// instead of picking known fields would fail the comparison.
const std::string kMismatchObject =
    R"({"host":"db.example","port":2222,"keyType":"ssh-ed25519","oldFingerprints":["SHA256:a","SHA256:b"],"newFingerprint":"SHA256:c","extra":1})";
const Json kMismatch = {{"kind", "hostKeyMismatch"},
                        {"host", "db.example"},
                        {"port", 2222},
                        {"keyType", "ssh-ed25519"},
                        {"oldFingerprints", {"SHA256:a", "SHA256:b"}},
                        {"newFingerprint", "SHA256:c"}};
// Also dumped as a payload by structured_text. There its "kind" entry is one more key the
// conversion has to tolerate.
const Json kUnknown = {{"kind", "hostKeyUnknown"},
                       {"host", "h"},
                       {"port", 22},
                       {"keyType", "ssh-rsa"},
                       {"fingerprint", "SHA256:x"}};

// The rows that degrade expect the complete text back, prefix included, so nothing is lost when a
// payload cannot be used. Port 70000, for example, is valid JSON but exceeds 65535, and the whole
// input returns as a plain message. The JSON payloads may be an object or an array in field order,
// and trailing white space is accepted where trailing words are not. The master password kinds
// take free text instead, trimmed at both ends and possibly empty. Prefixes match by exact case at
// the very start of the text.
const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"mismatch object, unknown keys ignored", "HOST_KEY_MISMATCH:" + kMismatchObject, kMismatch},
      {"mismatch as array in field order",
       R"(HOST_KEY_MISMATCH:["db.example",2222,"ssh-ed25519",["SHA256:a","SHA256:b"],"SHA256:c"])",
       kMismatch},
      {"mismatch with trailing white space", "HOST_KEY_MISMATCH:" + kMismatchObject + " \n",
       kMismatch},
      {"mismatch followed by text degrades", "HOST_KEY_MISMATCH:" + kMismatchObject + " and more",
       message("message", "HOST_KEY_MISMATCH:" + kMismatchObject + " and more")},
      {"unknown key object",
       R"(HOST_KEY_UNKNOWN:{"host":"h","port":22,"keyType":"ssh-rsa","fingerprint":"SHA256:x"})",
       kUnknown},
      {"unknown key lacking fingerprint degrades",
       R"(HOST_KEY_UNKNOWN:{"host":"h","port":22,"keyType":"ssh-rsa"})",
       message("message", R"(HOST_KEY_UNKNOWN:{"host":"h","port":22,"keyType":"ssh-rsa"})")},
      {"unknown key with port out of range degrades",
       R"(HOST_KEY_UNKNOWN:{"host":"h","port":70000,"keyType":"ssh-rsa","fingerprint":"f"})",
       message(
           "message",
           R"(HOST_KEY_UNKNOWN:{"host":"h","port":70000,"keyType":"ssh-rsa","fingerprint":"f"})")},
      {"unknown key with a wrongly typed field degrades",
       R"(HOST_KEY_UNKNOWN:{"host":1,"port":22,"keyType":"ssh-rsa","fingerprint":"f"})",
       message("message",
               R"(HOST_KEY_UNKNOWN:{"host":1,"port":22,"keyType":"ssh-rsa","fingerprint":"f"})")},
      {"unknown key array of wrong length degrades", R"(HOST_KEY_UNKNOWN:["h",22,"ssh-rsa"])",
       message("message", R"(HOST_KEY_UNKNOWN:["h",22,"ssh-rsa"])")},
      {"payload that is not JSON degrades", "HOST_KEY_UNKNOWN:not json",
       message("message", "HOST_KEY_UNKNOWN:not json")},
      {"upload conflict", R"(UPLOAD_CONFLICT:{"paths":["/a","/b"],"count":2})",
       Json{{"kind", "uploadConflict"}, {"paths", {"/a", "/b"}}, {"count", 2}}},
      {"upload conflict with negative count degrades", R"(UPLOAD_CONFLICT:{"paths":[],"count":-1})",
       message("message", R"(UPLOAD_CONFLICT:{"paths":[],"count":-1})")},
      {"vault required, space after colon trimmed", std::string(kMasterPasswordRequired),
       message("masterPasswordRequired", "Unlock the credential vault to continue.")},
      {"vault required alone", "MASTER_PASSWORD_REQUIRED:", message("masterPasswordRequired", "")},
      {"vault setup required", std::string(kMasterPasswordSetupRequired),
       message("masterPasswordSetupRequired",
               "Create a master password to protect saved credentials.")},
      {"vault invalid, Unicode white space trimmed",
       "MASTER_PASSWORD_INVALID:\xE2\x80\x83 wrong \xC2\xA0\n",
       message("masterPasswordInvalid", "wrong")},
      {"not configured keeps its code word", std::string(kMasterPasswordNotConfigured),
       message("message", kMasterPasswordNotConfigured)},
      {"plain text unchanged", "Could not read server: database is locked",
       message("message", "Could not read server: database is locked")},
      {"prefix after leading white space is not recognised",
       " MASTER_PASSWORD_REQUIRED: Unlock the credential vault to continue.",
       message("message", " MASTER_PASSWORD_REQUIRED: Unlock the credential vault to continue.")},
      {"prefix in lower case is not recognised", "master_password_required: x",
       message("message", "master_password_required: x")},
      {"empty text", "", message("message", "")},
  };
  return all;
}

TEST(ErrorObject, ConvertsEveryKindOfText) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    const Json object = to_error_object(c.text);
    EXPECT_EQ(object, c.expected);
    EXPECT_EQ(object.begin().key(), "kind");  // kind is written first
  }
}

TEST(ErrorObject, StructuredKindsKeepTheirFieldOrder) {
  // Compares the dumped text, not the parsed value, so a change in field order fails even if the
  // contents are equal.
  const Json object = to_error_object("HOST_KEY_MISMATCH:" + kMismatchObject);
  EXPECT_EQ(object.dump(),
            R"({"kind":"hostKeyMismatch","host":"db.example","port":2222,"keyType":"ssh-ed25519",)"
            R"("oldFingerprints":["SHA256:a","SHA256:b"],"newFingerprint":"SHA256:c"})");
}

// A text each prefix turns into its structured kind.
std::string structured_text(std::string_view prefix) {
  // The host key and upload prefixes need a payload with the right fields, or the conversion would
  // degrade to "message". A new prefix with a JSON payload needs its own branch here, since the
  // last line supplies free text.
  if (prefix == kHostKeyMismatchPrefix) return fmt::format("{}{}", prefix, kMismatchObject);
  if (prefix == kHostKeyUnknownPrefix) return fmt::format("{}{}", prefix, kUnknown.dump());
  // Doubled braces are fmt's escape for literal ones, so the result is
  // UPLOAD_CONFLICT:{"paths":["/a"],"count":1}.
  if (prefix == kUploadConflictPrefix)
    return fmt::format(R"({}{{"paths":["/a"],"count":1}})", prefix);
  return fmt::format("{} a message", prefix);
}

TEST(ErrorObject, EveryListedPrefixSelectsAStructuredKind) {
  // Going through the shared list means a prefix added there is tested without touching this loop.
  // The three checks tie the functions together: the text is detected, it converts to a specific
  // kind, and once stripped it converts to a plain message.
  for (auto prefix : kStructuredErrorPrefixes) {
    SCOPED_TRACE(prefix);
    const std::string text = structured_text(prefix);
    EXPECT_TRUE(is_structured_error(text));
    EXPECT_NE(to_error_object(text)["kind"], "message");
    EXPECT_EQ(to_error_object(without_structured_prefixes(text))["kind"], "message");
  }
}

TEST(ErrorObject, RemovingThePrefixesLeavesNoneBehind) {
  // Prefixes are removed anywhere in the text, and one formed by a removal must go too. In
  // "HOST_KEY_HOST_KEY_UNKNOWN:UNKNOWN:", cutting the inner HOST_KEY_UNKNOWN: joins the remains
  // into HOST_KEY_UNKNOWN: again, so a single pass would leave a working prefix where the result
  // should be empty. Payloads and spaces after a prefix stay as they are, without being parsed or
  // trimmed.
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"plain words stay", "plain words stay"},
      {R"(UPLOAD_CONFLICT:{"paths":[],"count":0})", R"({"paths":[],"count":0})"},
      {"a HOST_KEY_UNKNOWN:b MASTER_PASSWORD_INVALID:c", "a b c"},
      {"HOST_KEY_HOST_KEY_UNKNOWN:UNKNOWN:", ""},
      {"MASTER_PASSWORD_MASTER_PASSWORD_REQUIRED:REQUIRED: unlock", " unlock"},
      {"UPLOAD_UPLOAD_CONFLICT:CONFLICT:{}", "{}"},
      {"master_password_required: lower case is no prefix",
       "master_password_required: lower case is no prefix"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(without_structured_prefixes(c.text), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace qm
