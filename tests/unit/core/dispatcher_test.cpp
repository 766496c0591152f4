/*
 * Drives a Dispatcher through small commands registered by the fixture, and checks both the
 * replies and the thread they arrive on. A call goes from command name and JSON text, through
 * argument checks, to the command body, and comes back as a Reply with ok and body. A call
 * rejected before its body runs carries a plain string, while a failure or exception from the body
 * carries an object with kind and message. Most tests use call, which hands back the reply;
 * dispatch takes a callback instead, and is used where timing or the answering thread matters.
 */
#include "core/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <thread>

namespace qm {
namespace {

using namespace std::chrono_literals;

// The runtime is declared before the dispatcher that is constructed from it, so it is built first
// and destroyed last. Swapping the two members would hand the dispatcher a runtime that does not
// exist yet.
class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() : dispatcher(runtime) {
    dispatcher.add({"echo_name", Mode::Spawned, [](const Args& args) -> Result<Json> {
                      return Json(args.string("serverId"));
                    }});
    // Returns its decoded arguments as an array in the order port, limit, label, so a test can see
    // what each accessor produced. An absent label becomes null in the third place.
    dispatcher.add({"ports", Mode::Spawned, [](const Args& args) -> Result<Json> {
                      const auto port = args.u16("port");
                      const auto limit = args.unsigned_number("limit");
                      const auto label = args.optional_string("label");
                      return Json{port, limit, label ? Json(*label) : Json(nullptr)};
                    }});
    dispatcher.add({"fails", Mode::Spawned, [](const Args&) -> Result<Json> {
                      return fail(
                          "MASTER_PASSWORD_REQUIRED: Unlock the credential vault to "
                          "continue.");
                    }});
    dispatcher.add({"throws", Mode::Spawned,
                    [](const Args&) -> Result<Json> { throw std::runtime_error("boom"); }});
    // A thread id has no JSON form, so its hash is returned for comparison with the caller's.
    dispatcher.add({"inline_thread", Mode::Inline, [](const Args&) -> Result<Json> {
                      return Json(std::hash<std::thread::id>{}(std::this_thread::get_id()));
                    }});
  }

  TaskRuntime runtime;
  Dispatcher dispatcher;
};

TEST_F(DispatcherTest, AnswersWithTheResult) {
  auto reply = dispatcher.call("echo_name", R"({"serverId":"abc"})");
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.body, "abc");
}

TEST_F(DispatcherTest, BadCallsGetThePlainStringBeforeTheBodyRuns) {
  struct Case {
    const char* command;
    const char* args;
    const char* expected;
  };
  // Covers an unknown command, a missing, null, mistyped or repeated key, text that is not a JSON
  // object, and numbers outside their type. Null counts as missing for a required argument. The
  // port cases sit just outside the range of u16, 0 to 65535, and the string "22" is not converted
  // to a number.
  const Case cases[] = {
      {"nope", "{}", "command nope not found"},
      {"echo_name", "{}",
       "invalid args `serverId` for command `echo_name`: command echo_name missing required key "
       "serverId"},
      {"echo_name", R"({"serverId":null})",
       "invalid args `serverId` for command `echo_name`: command echo_name missing required key "
       "serverId"},
      {"echo_name", R"({"serverId":5})",
       "invalid args `serverId` for command `echo_name`: invalid type: integer `5`, expected a "
       "string"},
      {"echo_name", R"({"serverId":"a","serverId":"b"})",
       "invalid args `serverId` for command `echo_name`: duplicate field `serverId`"},
      {"echo_name", "[1]", "invalid args `args` for command `echo_name`: expected a JSON object"},
      {"echo_name", "{", "invalid args `args` for command `echo_name`: expected a JSON object"},
      {"ports", R"({"port":65536,"limit":1})",
       "invalid args `port` for command `ports`: invalid value: integer `65536`, expected u16"},
      {"ports", R"({"port":-1,"limit":1})",
       "invalid args `port` for command `ports`: invalid value: integer `-1`, expected u16"},
      {"ports", R"({"port":"22","limit":1})",
       "invalid args `port` for command `ports`: invalid type: string \"22\", expected u16"},
      {"ports", R"({"port":22,"limit":1.5})",
       "invalid args `limit` for command `ports`: invalid type: floating point `1.5`, expected "
       "usize"},
      {"ports", R"({"port":22,"limit":1,"label":true})",
       "invalid args `label` for command `ports`: invalid type: boolean `true`, expected a "
       "string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    auto reply = dispatcher.call(c.command, c.args);
    EXPECT_FALSE(reply.ok);
    // The expected text is wrapped as a JSON string, so an error object holding the same message
    // would not match.
    EXPECT_EQ(reply.body, Json(c.expected));
  }
}

// Deep nesting is refused from the text, before a tree is built: copying or wiping a tree tens of
// thousands of levels deep overflows a worker's stack.
TEST_F(DispatcherTest, RefusesDeepNestingBeforeBuildingTheArguments) {
  // The outer object adds one level to depth. nested(127, ...) is therefore 128 levels deep and
  // accepted, while nested(128, ...) has 129 and is refused.
  auto nested = [](std::size_t depth, std::string_view open, std::string_view close) {
    std::string text = R"({"serverId":"x","extra":)";
    for (std::size_t i = 0; i < depth; ++i) text += open;
    text += "1";
    for (std::size_t i = 0; i < depth; ++i) text += close;
    return text + "}";
  };
  const std::string refused =
      "invalid args `args` for command `echo_name`: nested deeper than 128 levels";
  struct Case {
    std::string name;
    std::string args;
  };
  // The unclosed arrays are not valid JSON either, yet the depth message is expected and not
  // "expected a JSON object". This fixes the order: depth is judged before the text is parsed.
  const Case cases[] = {
      {"70,000 arrays", nested(70'000, "[", "]")},
      {"100,000 objects", nested(100'000, R"({"a":)", "}")},
      {"unclosed arrays", std::string(70'000, '[')},
      {"one level too many", nested(128, "[", "]")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = dispatcher.call("echo_name", c.args);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.body, Json(refused));
  }
  // Brackets inside strings are text, and the deepest allowed document still runs.
  EXPECT_TRUE(dispatcher.call("echo_name", nested(127, "[", "]")).ok);
  // The 500 brackets stand inside a string value, so a scan that counted them without tracking
  // quotes would wrongly refuse this call.
  EXPECT_TRUE(
      dispatcher.call("echo_name", R"({"serverId":"x","note":")" + std::string(500, '[') + "\"}")
          .ok);
}

TEST_F(DispatcherTest, DecodesOptionalAndNumericArguments) {
  // Takes the largest u16 and a zero limit. The null label is treated as absent, and the unknown
  // key "extra" is ignored.
  auto reply = dispatcher.call("ports", R"({"port":65535,"limit":0,"label":null,"extra":1})");
  ASSERT_TRUE(reply.ok) << reply.body.dump();
  EXPECT_EQ(reply.body, Json::parse(R"([65535,0,null])"));
  EXPECT_TRUE(dispatcher.call("ports", R"({"port":1,"limit":2})").ok);
}

TEST_F(DispatcherTest, AnEmptyBodyMeansNoArguments) {
  dispatcher.add({"no_args", Mode::Spawned, [](const Args&) -> Result<Json> { return Json(1); }});
  EXPECT_TRUE(dispatcher.call("no_args", "").ok);
}

TEST_F(DispatcherTest, FailuresBecomeErrorObjects) {
  auto reply = dispatcher.call("fails", "{}");
  EXPECT_FALSE(reply.ok);
  // The code word before the colon in the command's error selects the kind, and the text after it,
  // without the leading space, becomes the message.
  EXPECT_EQ(reply.body, Json::parse(R"({"kind":"masterPasswordRequired","message":"Unlock the )"
                                    R"(credential vault to continue."})"));
}

TEST_F(DispatcherTest, AnEscapedExceptionStillAnswers) {
  auto reply = dispatcher.call("throws", "{}");
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.body["kind"], "message");
  EXPECT_EQ(reply.body["message"], "Quillmere hit an internal error: boom");
}

TEST_F(DispatcherTest, InlineCommandsAnswerOnTheCallingThread) {
  bool answered = false;
  // Capturing locals by reference works here because an inline command runs this callback before
  // dispatch returns.
  dispatcher.dispatch("inline_thread", "{}", [&](Reply reply) {
    answered = true;
    EXPECT_EQ(reply.body.get<std::size_t>(),
              std::hash<std::thread::id>{}(std::this_thread::get_id()));
  });
  EXPECT_TRUE(answered);  // before dispatch returned
}

TEST_F(DispatcherTest, ASlowCommandDoesNotDelayOthers) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The shared future is copied into the command, so many runs can wait on it at once. A plain
  // future allows a single owner and one retrieval.
  dispatcher.add({"slow", Mode::Spawned, [released](const Args&) -> Result<Json> {
                    released.wait();
                    return Json(nullptr);
                  }});
  std::vector<std::future<Reply>> slow;
  for (int i = 0; i < 8; ++i) {
    // The promise is held by a shared pointer because it cannot be copied, and the callback shares
    // ownership so that it outlives this loop pass.
    auto done = std::make_shared<std::promise<Reply>>();
    slow.push_back(done->get_future());
    dispatcher.dispatch("slow", "{}", [done](Reply r) { done->set_value(std::move(r)); });
  }
  // Eight blocked commands, more than this machine has cores: a ninth still answers.
  auto quick = std::async(std::launch::async,
                          [&] { return dispatcher.call("echo_name", R"({"serverId":"x"})"); });
  // The slow commands are still blocked here, so an answer within five seconds shows that the
  // ninth did not wait for them.
  ASSERT_EQ(quick.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(quick.get().ok);
  // Wakes the eight waiting commands. It must come before the loop below, whose get calls would
  // otherwise block forever.
  release.set_value();
  for (auto& f : slow) EXPECT_TRUE(f.get().ok);
}

}  // namespace
}  // namespace qm
