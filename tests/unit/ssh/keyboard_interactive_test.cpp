/*
 * Drives a responder holding one password through server prompts and compares both the answers it
 * returns and the challenge it reports. The first test gives each table row a fresh responder, so
 * rows cannot influence each other. The second keeps a single responder over three rounds, because
 * the spent password and the recorded challenge must outlive the round that set them.
 */
#include "ssh/keyboard_interactive.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(KeyboardInteractive, AnswersOnlyHiddenPasswordPromptsAndRecordsTheFirstChallenge) {
  const struct {
    const char* name;
    std::vector<KeyboardPrompt> prompts;
    // One answer per prompt, in prompt order. A refused prompt still takes its place as an empty
    // string, so two prompts give two answers even when just one gets the password.
    std::vector<std::string> answers;
    // Trimmed text of the first prompt that was not given the password, or nullopt when no prompt
    // was refused.
    std::optional<std::string> challenge;
  } cases[] = {
      {"password prompt", {{"Password: ", false}}, {"secret"}, std::nullopt},
      {"case does not matter", {{"PASSWORD for ops@web:", false}}, {"secret"}, std::nullopt},
      {"empty prompt", {{"  ", false}}, {"secret"}, std::nullopt},
      {"lone colon", {{" : ", false}}, {"secret"}, std::nullopt},
      {"echo on is never given the password", {{"Password:", true}}, {""}, "Password:"},
      {"challenge word", {{"Verification code: ", false}}, {""}, "Verification code:"},
      {"password and OTP together", {{"Password + OTP:", false}}, {""}, "Password + OTP:"},
      {"other hidden text", {{"PIN:", false}}, {""}, "PIN:"},
      {"password once, then the challenge",
       {{"Password:", false}, {"Duo passcode:", false}},
       {"secret", ""},
       "Duo passcode:"},
      {"second password prompt gets nothing",
       {{"Password:", false}, {"Password:", false}},
       {"secret", ""},
       "Password:"},
      {"empty echo prompt is the secondary challenge", {{"", true}}, {""}, "secondary challenge"},
      {"no prompts", {}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeyboardInteractiveResponder responder("secret");
    EXPECT_EQ(responder.respond(c.prompts), c.answers);
    EXPECT_EQ(responder.challenge(), c.challenge);
  }
}

TEST(KeyboardInteractive, RemembersAcrossRounds) {
  KeyboardInteractiveResponder responder("secret");
  EXPECT_EQ(responder.respond({{"Password:", false}}), std::vector<std::string>{"secret"});
  EXPECT_TRUE(responder.password_given());
  EXPECT_FALSE(responder.challenge());
  // The server asks again in a later round: the password is not sent twice.
  EXPECT_EQ(responder.respond({{"Password:", false}}), std::vector<std::string>{""});
  // The same text that was answered in round one is now a challenge, since the password is already
  // spent.
  EXPECT_EQ(responder.challenge(), "Password:");
  EXPECT_EQ(responder.respond({{"Token:", false}}), std::vector<std::string>{""});
  EXPECT_EQ(responder.challenge(), "Password:");  // the first challenge is kept
}

}  // namespace
}  // namespace qm
