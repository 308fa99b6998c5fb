// The relay's stamp: a message keeps its own text, the relay's numbers win.
#include "relay/event_stamp.h"

#include <gtest/gtest.h>

namespace corvane::relay {
namespace {

// Compacts the raw text first, then stamps it with id 7 and timestamp 1700000000. If compaction
// fails, the failure is reported and the raw text is stamped as it is, so the expectations that
// follow still run.
std::string stamped(std::string_view raw) {
  auto compact = json::compactRaw(raw);
  EXPECT_TRUE(compact.ok()) << raw;
  return stampMessage(compact.ok() ? *compact : std::string(raw), 7, 1700000000);
}

TEST(StampMessage, KeepsTheMessagesOwnTextAndAddsTheStampLast) {
  const struct {
    const char* message;
    const char* expected;
  } cases[] = {
      {R"({"channel":"chat","z":1.50,"a":"<b>"})",
       R"({"channel":"chat","z":1.50,"a":"\u003cb\u003e","bridge_event_id":7,"server_timestamp":1700000000})"},
      {R"({ "n" : 1e3 , "s" : "\u00e9\n" })", R"({"n":1e3,"s":"\u00e9\n","bridge_event_id":7,"server_timestamp":1700000000})"},
      {"{}", R"({"bridge_event_id":7,"server_timestamp":1700000000})"},
      // Keys of nested objects are the message's own business.
      {R"({"inner":{"bridge_event_id":1,"x":[1,{"server_timestamp":2}]},"t":"a,}b"})",
       R"({"inner":{"bridge_event_id":1,"x":[1,{"server_timestamp":2}]},"t":"a,}b","bridge_event_id":7,"server_timestamp":1700000000})"},
      // A client cannot choose its own numbers, in any spelling of the key.
      {R"({"bridge_event_id":999,"a":1,"SERVER_TIMESTAMP":5})", R"({"a":1,"bridge_event_id":7,"server_timestamp":1700000000})"},
      {R"({"a":1,"Bridge_Event_Id":"x"})", R"({"a":1,"bridge_event_id":7,"server_timestamp":1700000000})"},
      {R"({"bridge\u005fevent_id":3,"b":"\"q\\"})", R"({"b":"\"q\\","bridge_event_id":7,"server_timestamp":1700000000})"},
      {R"({"server_timestamp":{"deep":[1,2]}})", R"({"bridge_event_id":7,"server_timestamp":1700000000})"},
  };
  // Each case compares the exact text and then checks that it parses as JSON. A client key removed
  // from the front, as in the bridge_event_id:999 case, must not leave a stray comma behind.
  for (const auto& c : cases) {
    std::string text = stamped(c.message);
    EXPECT_EQ(text, c.expected) << c.message;
    EXPECT_TRUE(json::parse(text).has_value()) << text;
  }
}

TEST(StampMessage, OtherValuesAreRelayedAsTheyAre) {
  // Strings, numbers, null, arrays and booleans get no stamp at all: the expected output is the
  // input itself, byte for byte.
  for (const char* message : {R"("just text")", "42", "null", "[1,{\"a\":2}]", "true"}) {
    EXPECT_EQ(stamped(message), message);
  }
}

TEST(StampBuiltEvent, WritesSortedKeysWithTheStamp) {
  json::Value event = {{"req_id", "r<1>"}, {"channel", "service_response"}, {"bridge_event_id", 1}};
  EXPECT_EQ(stampBuiltEvent(event, 9, 100),
            R"({"bridge_event_id":9,"channel":"service_response","req_id":"r\u003c1\u003e","server_timestamp":100})");
}

}  // namespace
}  // namespace corvane::relay
