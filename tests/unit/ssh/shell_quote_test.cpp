/*
 * Checks shell_quote in two ways: a table fixes the exact quoted form of chosen texts, and a
 * random round trip sends quoted text through a real shell and expects the same bytes back. The
 * second needs a local sh that can be started with popen.
 */
#include "ssh/shell_quote.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <random>
#include <string>

namespace qm {
namespace {

// Inside single quotes the shell expands nothing, so just the quote itself needs work: it's
// becomes 'it', then \', then 's', which the shell joins into one word.
TEST(ShellQuote, WrapsInSingleQuotesAndEscapesOnlyTheQuote) {
  const struct {
    std::string_view text;
    std::string_view quoted;
  } cases[] = {
      {"", "''"},
      {"plain", "'plain'"},
      {"it's", R"('it'\''s')"},
      {"''", R"(''\'''\''')"},
      {"$HOME `id` \"x\" \\n *", "'$HOME `id` \"x\" \\n *'"},
      {"two\nlines", "'two\nlines'"},
      {"-rf", "'-rf'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell_quote(c.text), c.quoted) << c.text;
  }
}

// What sh makes of the quoted word: the argument a program receives.
std::string through_local_shell(const std::string& quoted) {
  // The shell started by popen parses the quoted word and hands it to the inner sh as $1, with _
  // filling $0. printf %s adds no newline, so the output is the argument alone.
  const std::string command = "sh -c 'printf %s \"$1\"' _ " + quoted;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return "<popen failed>";
  std::string output;
  std::array<char, 4096> buffer{};
  std::size_t got = 0;
  while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) > 0) {
    output.append(buffer.data(), got);
  }
  return output;
}

TEST(ShellQuote, AnyTextSurvivesARealShellUnchanged) {
  // Shell syntax is over-represented so that quotes, expansions and escapes meet each other.
  static constexpr std::string_view kSyntax = "'\"$`\\\n\t !*?;&|<>(){}[]#~=%";
  // The fixed seed repeats the same texts on each run, so a failing round can be reproduced.
  std::mt19937 random(20240611);
  for (int round = 0; round < 300; ++round) {
    std::string text;
    const auto length = std::uniform_int_distribution<int>(0, 40)(random);
    for (int i = 0; i < length; ++i) {
      if (std::bernoulli_distribution(0.5)(random)) {
        text += kSyntax[std::uniform_int_distribution<std::size_t>(0, kSyntax.size() - 1)(random)];
      } else {
        // Starts at 1 because a zero byte would end the command string early.
        text += static_cast<char>(std::uniform_int_distribution<int>(1, 255)(random));
      }
    }
    const std::string quoted = shell_quote(text);
    ASSERT_EQ(through_local_shell(quoted), text) << "round " << round << ", quoted: " << quoted;
  }
}

}  // namespace
}  // namespace qm
