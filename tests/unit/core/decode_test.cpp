/*
 * Pins the exact wording of decoding errors and the lookup rule for optional fields. Each failing
 * decode runs inside message_of, which turns the thrown DecodeError into text that can be
 * compared.
 */
#include "core/decode.h"

#include <gtest/gtest.h>

#include "core/json.h"

namespace qm {
namespace {

// Catches DecodeError alone: another exception type escapes and fails the test, and a decode that
// succeeds yields "no error", which matches none of the expected texts.
std::string message_of(auto&& decode) {
  try {
    decode();
  } catch (const DecodeError& e) {
    return e.what();
  }
  return "no error";
}

TEST(Decode, DescribesValuesTheWayThePageSeesThem) {
  EXPECT_EQ(message_of([] { decode_string(Json(nullptr)); }),
            "invalid type: null, expected a string");
  EXPECT_EQ(message_of([] { decode_bool(Json::array()); }),
            "invalid type: sequence, expected a boolean");
  EXPECT_EQ(message_of([] { decode_string_array(Json::object()); }),
            "invalid type: map, expected a sequence");
  // The outer value is a valid sequence, so the message comes from its second element, 2.
  EXPECT_EQ(message_of([] { decode_string_array(Json::parse(R"(["a",2])")); }),
            "invalid type: integer `2`, expected a string");
  EXPECT_EQ(message_of([] { expect_object(Json("x"), "ServerDraft"); }),
            "invalid type: string \"x\", expected struct ServerDraft");
  EXPECT_EQ(message_of([] { required_field(Json::object(), "name"); }), "missing field `name`");
}

TEST(Decode, OptionalFieldsTreatNullAsAbsent) {
  const Json object = Json::parse(R"({"a":null,"b":"x"})");
  EXPECT_EQ(optional_field(object, "a"), nullptr);
  EXPECT_EQ(optional_field(object, "missing"), nullptr);
  // Must stop the test on null, because the next line dereferences the pointer.
  ASSERT_NE(optional_field(object, "b"), nullptr);
  EXPECT_EQ(*optional_field(object, "b"), "x");
}

}  // namespace
}  // namespace qm
