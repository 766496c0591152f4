/*
 * Answers keyboard-interactive prompts: the stored password goes to the first one that looks like
 * a password request, and other prompts get an empty answer. The first prompt left unanswered is
 * remembered in m_challenge. Both that and m_password_given are members, so they carry over from
 * one respond call to the next.
 */
#include "ssh/keyboard_interactive.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

#include "core/secret.h"
#include "core/text.h"

namespace qm {
namespace {

constexpr std::array<std::string_view, 8> kChallengeWords{
    "verification", "passcode", "otp", "one-time", "token", "authenticator", "duo", "yubikey"};

std::string lower(std::string_view text) {
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return result;
}

bool asks_for_password(const KeyboardPrompt& prompt) {
  if (prompt.echo) return false;
  const std::string text = lower(prompt.text);
  for (auto word : kChallengeWords) {
    // Challenge words outweigh "password": "One-time password:" contains both and must not receive
    // the account password.
    if (text.find(word) != std::string::npos) return false;
  }
  const std::string trimmed = trim(text);
  return text.find("password") != std::string::npos || trimmed.empty() || trimmed == ":";
}

}  // namespace

KeyboardInteractiveResponder::~KeyboardInteractiveResponder() {
  wipe(m_password);
}

std::vector<std::string> KeyboardInteractiveResponder::respond(
    const std::vector<KeyboardPrompt>& prompts) {
  std::vector<std::string> answers;
  answers.reserve(prompts.size());
  for (const auto& prompt : prompts) {
    // With two "Password:" prompts, the second gets an empty answer and becomes the challenge.
    if (!m_password_given && asks_for_password(prompt)) {
      answers.push_back(m_password);
      m_password_given = true;
      continue;
    }
    answers.emplace_back();
    if (!m_challenge) {
      auto text = trim(prompt.text);
      m_challenge = text.empty() ? "secondary challenge" : text;
    }
  }
  return answers;
}

}  // namespace qm
