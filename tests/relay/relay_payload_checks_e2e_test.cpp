// What the relay will not pass on: messages no client could decode (refused with 400),
// and messages posing as the relay's own channels (dropped; the rest of the post is
// kept, since a refused post would stay in the daemon's outbox for ever).
#include <gtest/gtest.h>

#include "relay_http.h"
#include "relay_process.h"
#include "wait.h"

namespace corvane::testing {
namespace {

// Wraps 1 in the given number of array brackets: nested(2) is "[[1]]". nested(64) is the deepest
// allowed, and putting it inside an object makes 65 levels.
std::string nested(int levels) { return std::string(levels, '[') + "1" + std::string(levels, ']'); }

class RelayPayloadChecks : public ::testing::Test {
 protected:
  // A hold of 0 means a poll that finds nothing is answered at once, so everything() never waits.
  RelayProcess relay{{"--hold-seconds", "0"}};
  RelayClient alice{relay.baseUrl(), "alice"};
  RelayClient bob{relay.baseUrl(), "bob"};

  // Reads from timestamp 0 and id 0, which returns every event this client may see in one poll.
  std::vector<json::Value> everything(RelayClient& client) { return envelopeOf(client.receive(0, 0)).events; }
};

TEST_F(RelayPayloadChecks, RefusesWhatNoClientCouldDecode) {
  const struct {
    std::string message;
    const char* error;
  } cases[] = {
      {R"({"v":1e999})", "json_payload holds a number beyond the range of a double"},
      {R"({"v":-1.5E+400})", "json_payload holds a number beyond the range of a double"},
      {"[1" + std::string(400, '0') + "]", "json_payload holds a number beyond the range of a double"},
      {"{\"text\":\"caf\xc3\"}", "json_payload holds invalid UTF-8"},          // cut short
      {"{\"text\":\"\xed\xa0\x80\"}", "json_payload holds invalid UTF-8"},     // an encoded surrogate
      {"{\"text\":\"\xc0\xaf\"}", "json_payload holds invalid UTF-8"},         // overlong
      {"{\"\xff\":1}", "json_payload holds invalid UTF-8"},                    // in a key
      {nested(65), "json_payload nests deeper than 64 levels"},
      {R"({"a":)" + nested(64) + "}", "json_payload nests deeper than 64 levels"},
  };
  for (const auto& c : cases) {
    // Beside a good message: the whole post is refused, nothing of it is stored.
    auto result = alice.send(R"([{"channel":"chat","n":1},)" + c.message + "]");
    EXPECT_EQ(result.status, 400) << c.message.substr(0, 80);
    // The error body is compared after the server time field is removed.
    EXPECT_EQ(result.jsonWithoutServerTime(), (json::Value{{"error", c.error}})) << result.body;
  }
  // Bob sees nothing, so none of the nine refused posts stored even their valid first message.
  EXPECT_TRUE(everything(bob).empty());
}

TEST_F(RelayPayloadChecks, PassesWhatClientsCanDecode) {
  std::string messages[] = {
      R"({"v":1e308,"w":-2.5e-300,"tiny":1e-999})",
      "{\"text\":\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb5\"}",
      R"({"escaped":"\ud83c\udfb5\u00e9"})",
      nested(64),
      "12345678901234567890123456789",
  };
  std::string payload = "[";
  // payload.size() > 1 holds once the first message is in, so a comma goes before every message
  // but the first.
  for (const auto& message : messages) payload += (payload.size() > 1 ? "," : "") + message;
  payload += "]";
  auto result = alice.send(payload);
  EXPECT_EQ(result.status, 200) << result.body;
  EXPECT_EQ(everything(bob).size(), std::size(messages));
}

TEST_F(RelayPayloadChecks, DropsMessagesOnTheRelaysOwnChannelsAndKeepsTheRest) {
  const char* forged[] = {
      R"({"channel":"service_response","req_id":"r1","response":{"ok":true}})",
      R"({"channel":" Audio_Session_Event ","session":"ABCDE-FGHIJ"})",
      R"({"channel":"AUDIO_RESPONSE","id":"x"})",
      R"({"channel":"audio_event\t","event":"ended"})",
      R"({"channel":"corvane_status","connected":false})",
      R"({"channel":"\u0073ervice_response","req_id":"r2"})",
      R"({"Channel":"service_response","req_id":"r3"})",
  };
  std::string payload = R"([{"channel":"chat","n":1})";
  for (const char* message : forged) payload += std::string(",") + message;
  payload += R"(,{"channel":"chat","n":2}])";
  // The post is sent twice, to show the refusal is logged once for the client and not once per
  // post. Both answers are 200, with 2 accepted and 7 refused.
  for (int post = 0; post < 2; ++post) {
    auto result = alice.send(payload);
    ASSERT_EQ(result.status, 200) << result.body;
    // value_or gives an empty object when the body is not JSON, so the field checks fail instead
    // of the test crashing.
    auto body = result.json().value_or(json::Value::object());
    EXPECT_EQ(body["accepted"], 2);
    EXPECT_EQ(body["refused"], std::size(forged));
    std::string reason = body.value("refused_reason", "");
    EXPECT_NE(reason.find("service_response"), std::string::npos) << reason;
    EXPECT_NE(reason.find("corvane_status"), std::string::npos) << reason;
  }
  auto events = everything(bob);
  // Two chat messages per post over two posts gives 4 events, and every forged one is gone.
  ASSERT_EQ(events.size(), 4u);
  for (const auto& event : events) EXPECT_EQ(event["channel"], "chat");
  // Logged once for the client, not once per post.
  size_t lines = 0;
  std::string output = relay.process().output();
  for (size_t at = output.find("channels only the relay may use"); at != std::string::npos;
       at = output.find("channels only the relay may use", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << output;
  EXPECT_EQ(output.find("alice"), std::string::npos) << "the token itself is not logged";
}

TEST_F(RelayPayloadChecks, TheRelaysOwnServiceAnswersStillArrive) {
  // Clients may not post on service_response, but the relay's own answer on that channel still
  // reaches alice.
  ASSERT_EQ(alice.send(R"([{"channel":"service_request","req_id":"q","service":"x.y"}])").status, 200);
  auto events = everything(alice);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["channel"], "service_response");
  EXPECT_EQ(events[0]["req_id"], "q");
}

}  // namespace
}  // namespace corvane::testing
