// Answers a server's keyboard-interactive prompts with the stored login password.
//
// The password goes only to a hidden prompt that asks for a password (or says nothing, or just
// ":"), and at most once per attempt. Anything else — a one-time code, a verification prompt —
// gets an empty answer and is remembered as the challenge, so the login can say why it failed.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qm {

struct KeyboardPrompt {
  std::string text;
  bool echo = false;
};

class KeyboardInteractiveResponder {
 public:
  explicit KeyboardInteractiveResponder(std::string password) : m_password(std::move(password)) {}
  ~KeyboardInteractiveResponder();

  // One answer per prompt, in order. State carries over between rounds of one attempt.
  std::vector<std::string> respond(const std::vector<KeyboardPrompt>& prompts);

  bool password_given() const { return m_password_given; }
  const std::optional<std::string>& challenge() const { return m_challenge; }

 private:
  std::string m_password;
  bool m_password_given = false;
  std::optional<std::string> m_challenge;
};

}  // namespace qm
