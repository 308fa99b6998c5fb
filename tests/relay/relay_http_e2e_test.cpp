// The relay's HTTP contract against the real binary: who may call, what is refused,
// how messages are stamped, and how service requests are answered.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

#include "relay_http.h"
#include "relay_process.h"

namespace corvane::testing {
namespace {

const char* kSend = "/trailmakers/corvane/send.php";
const char* kReceive = "/trailmakers/corvane/receive.php";

// Member initializers run in declaration order, so the relay is running before alice and bob read
// its baseUrl. Each test gets a fresh relay with a 2000-byte payload limit.
class RelayHttp : public ::testing::Test {
 protected:
  RelayProcess relay{{"--hold-seconds", "0", "--max-payload-bytes", "2000"}};
  RelayClient alice{relay.baseUrl(), "alice-token"};
  RelayClient bob{relay.baseUrl(), "bob-token"};

  // Since ids of 0 return every stored event this client may see.
  std::vector<json::Value> everything(RelayClient& client) { return envelopeOf(client.receive(0, 0)).events; }

  // The body must equal {"error": error} exactly once server_now_ms is removed, because send
  // answers carry that field even when they refuse.
  void expectJsonError(const HttpResult& result, long status, const std::string& error) {
    EXPECT_EQ(result.code, CURLE_OK);
    EXPECT_EQ(result.status, status) << result.body;
    EXPECT_EQ(result.contentType, "application/json");
    EXPECT_EQ(result.jsonWithoutServerTime(), (json::Value{{"error", error}})) << result.body;
  }
};

// An empty token leaves the header out. The third call instead sends the header with only spaces,
// which the relay must also treat as missing. No event may be stored afterwards.
TEST_F(RelayHttp, BothEndpointsWantAClientToken) {
  RelayClient nobody(relay.baseUrl(), "");
  expectJsonError(nobody.send(R"([{"channel":"chat"}])"), 401, "missing X-Corvane-Client header");
  expectJsonError(nobody.receive(0, 0), 401, "missing X-Corvane-Client header");
  RelayClient blank(relay.baseUrl(), "");
  expectJsonError(blank.post(kSend, formField("json_payload", "[]"), {"X-Corvane-Client:   "}), 401,
                  "missing X-Corvane-Client header");
  EXPECT_TRUE(everything(alice).empty());
}

// One good message is stored first; after every refusal bob must still see only that message. The
// 2100-character string exceeds the 2000-byte limit. Each '[' becomes "%5B" on the wire, so the
// last body is about 600000 bytes.
TEST_F(RelayHttp, BadPayloadsAreRefusedWithAJsonErrorAndLoseNothing) {
  ASSERT_EQ(alice.send(R"([{"channel":"chat","text":"kept"}])").status, 200);
  const struct {
    std::string body;
    long status;
    const char* error;
  } cases[] = {
      {formField("json_payload", R"({"channel":"chat"})"), 400, "json_payload is not a JSON array"},
      {formField("json_payload", "[1,2"), 400, "json_payload is not a JSON array"},
      {formField("json_payload", "not json"), 400, "json_payload is not a JSON array"},
      {formField("other", "[]"), 400, "missing json_payload"},
      {"", 400, "missing json_payload"},
      {"json_payload=%5B%5D%G1", 400, "bad form encoding"},
      {"json_payload=%5B%5", 400, "bad form encoding"},
      {formField("json_payload", "[\"" + std::string(2100, 'x') + "\"]"), 413, "json_payload too large"},
      // Far beyond what any form of the largest payload could take: refused unread.
      {formField("json_payload", std::string(200000, '[')), 413, "json_payload too large"},
  };
  // The trace shows the first 60 characters of the body, so a failing row can be identified.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    expectJsonError(alice.post(kSend, c.body), c.status, c.error);
  }
  auto events = everything(bob);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["text"], "kept");
}

TEST_F(RelayHttp, AnOversizedBodySentWithoutAskingIsRefusedReadably) {
  // No "Expect: 100-continue": the whole body is on its way when the relay refuses it.
  std::string body = formField("json_payload", std::string(300000, '['));
  // A header with nothing after the colon makes curl drop the Expect header it would add on its
  // own. The send that follows checks the relay still serves this client.
  expectJsonError(alice.post(kSend, body, {"Expect:"}), 413, "json_payload too large");
  EXPECT_EQ(alice.send("[]").status, 200);
}

// A path with anything after send.php counts as unknown (404). A known path with the wrong method
// gets 405.
TEST_F(RelayHttp, UnknownPathsAndWrongMethods) {
  expectJsonError(alice.get("/"), 404, "not found");
  expectJsonError(alice.get("/trailmakers/corvane/other.php"), 404, "not found");
  expectJsonError(alice.get("/trailmakers/corvane/send.php/extra"), 404, "not found");
  expectJsonError(alice.get(kSend), 405, "method not allowed");
  expectJsonError(alice.post(kReceive, ""), 405, "method not allowed");
  expectJsonError(alice.request("DELETE", kReceive), 405, "method not allowed");
}

// Four elements: two objects, a string and a number. The client's own bridge_event_id of -4 must
// be replaced by a positive id.
TEST_F(RelayHttp, MessagesAreStampedAndKeepTheirOwnText) {
  ASSERT_EQ(alice.send(R"([{"channel":"chat","z":1.50,"a":"x y+z","bridge_event_id":-4},{"n":2},"plain",7])").status,
            200);
  auto answer = bob.receive(0, 0);
  // The message's own text (key order, number spelling) is kept; the stamp comes last.
  EXPECT_NE(answer.body.find(R"({"channel":"chat","z":1.50,"a":"x y+z","bridge_event_id":)"), std::string::npos)
      << answer.body;
  auto envelope = envelopeOf(answer);
  ASSERT_EQ(envelope.events.size(), 4u);
  int64_t firstId = envelope.events[0]["bridge_event_id"].get<int64_t>();
  int64_t secondId = envelope.events[1]["bridge_event_id"].get<int64_t>();
  EXPECT_GT(firstId, 0);
  EXPECT_GT(secondId, firstId);
  for (int i = 0; i < 2; ++i) {
    int64_t stamp = envelope.events[i]["server_timestamp"].get<int64_t>();
    // Each stamp must lie within the 60 seconds before the envelope's server_now.
    EXPECT_GE(stamp, envelope.serverNow - 60);
    EXPECT_LE(stamp, envelope.serverNow);
  }
  EXPECT_EQ(envelope.events[2], "plain");  // not an object: relayed as it is
  EXPECT_EQ(envelope.events[3], 7);
  EXPECT_GT(envelope.lastEventId, secondId);  // the plain values were numbered too
  // Integer division turns milliseconds into whole seconds, which must be within 1 of server_now.
  EXPECT_NEAR(static_cast<double>(envelope.serverNowMs / 1000), static_cast<double>(envelope.serverNow), 1);

  // The sender gets its own messages too.
  EXPECT_EQ(everything(alice).size(), 4u);

  ASSERT_EQ(alice.send(R"([{"channel":"chat"}])").status, 200);
  // Passing the last seen id returns only events stored after it.
  auto later = envelopeOf(bob.receive(0, envelope.lastEventId));
  ASSERT_EQ(later.events.size(), 1u);
  EXPECT_GT(later.events[0]["bridge_event_id"].get<int64_t>(), envelope.lastEventId);
}

// The request's channel is spelled "Service_Request" in mixed case. Bob sees neither the request
// nor its answer; only the sender receives the response.
TEST_F(RelayHttp, AServiceRequestIsAnsweredToItsSenderOnly) {
  ASSERT_EQ(alice.send(R"([{"channel":"Service_Request","sessionId":"app-alice-token","req_id":"app-alice-token_1",)"
                       R"("service":"corvane.audio_session.rename","payload":{"mod":"x"}}])")
                .status,
            200);
  EXPECT_TRUE(everything(bob).empty());
  auto events = everything(alice);
  ASSERT_EQ(events.size(), 1u);
  const json::Value& event = events[0];
  EXPECT_EQ(event["channel"], "service_response");
  EXPECT_EQ(event["req_id"], "app-alice-token_1");
  EXPECT_EQ(event["error"], "Unknown service: corvane.audio_session.rename");
  EXPECT_EQ(event["response"]["error"], "Unknown service: corvane.audio_session.rename");
  EXPECT_GT(event["server_now_ms"].get<int64_t>(), 0);
  EXPECT_GT(event["bridge_event_id"].get<int64_t>(), 0);
}

// Wall-clock milliseconds since the epoch, the same base the test expects server_now_ms to use.
int64_t unixMillisNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// server_now_ms must fall between the client's clock readings before and after each send, the
// refused 400 included. Bob's single event is the chat message: the service request is answered
// only to alice, and "not json" is refused.
TEST_F(RelayHttp, EverySendAnswerCarriesTheRelaysTimeAsItWasWritten) {
  struct Case {
    const char* payload;
    long status;
  } cases[] = {
      {"[]", 200},  // an empty post: the cheapest round trip a client can time
      {R"([{"channel":"chat","n":1}])", 200},
      {R"([{"channel":"service_request","req_id":"q","service":"x.y"}])", 200},
      {"not json", 400},
  };
  for (const auto& c : cases) {
    const int64_t before = unixMillisNow();
    auto result = alice.send(c.payload);
    const int64_t after = unixMillisNow();
    EXPECT_EQ(result.status, c.status) << c.payload << " " << result.body;
    auto body = result.json().value_or(json::Value::object());
    ASSERT_TRUE(body.contains("server_now_ms")) << c.payload << " " << result.body;
    EXPECT_GE(body["server_now_ms"].get<int64_t>(), before) << c.payload;
    EXPECT_LE(body["server_now_ms"].get<int64_t>(), after) << c.payload;
  }
  // The empty post stored nothing.
  EXPECT_EQ(everything(bob).size(), 1u);
}

// With --test-no-post-clock the send answer must be exactly {"accepted":0,"status":"ok"}; accepted
// is 0 because the posted array is empty.
TEST(RelayHttpOlderRelay, SendAnswersWithoutTheRelaysTimeWhenAskedTo) {
  RelayProcess older{{"--hold-seconds", "0", "--test-no-post-clock"}};
  RelayClient carol{older.baseUrl(), "carol-token"};
  auto result = carol.send("[]");
  EXPECT_EQ(result.status, 200) << result.body;
  EXPECT_EQ(result.json(), (json::Value{{"accepted", 0}, {"status", "ok"}})) << result.body;
  // Its receive answers keep the time, as every relay's did.
  EXPECT_GT(envelopeOf(carol.receive(0, 0)).serverNowMs, 0);
}

// newConnections comes from CURLINFO_NUM_CONNECTS: 1 for the first call and 0 afterwards means
// every later request reused the same connection.
TEST_F(RelayHttp, KeepsConnectionsAlive) {
  auto first = alice.send("[]");
  auto second = alice.receive(0, 0);
  auto third = alice.send(R"([{"channel":"chat"}])");
  EXPECT_EQ(first.newConnections, 1);
  EXPECT_EQ(second.newConnections, 0);
  EXPECT_EQ(third.newConnections, 0);
  // An error answer keeps the connection too.
  auto refused = alice.post(kSend, "x=1");
  auto after = alice.receive(0, 0);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(after.newConnections, 0);
}

// The payload is about 1530 bytes, under the 2000-byte limit, so it is accepted. The 20 s bound
// sits well below curl's 40 s wait, so a relay that never sends "100 Continue" fails the check.
TEST_F(RelayHttp, AnswersExpectContinueSoLargerPostsAreNotHeldBack) {
  // libcurl asks for "100 Continue" before larger bodies; without the interim answer it
  // would wait for this whole time-out before sending the body.
  RelayClient patient(relay.baseUrl(), "carol");
  patient.setExpectContinueTimeout(std::chrono::seconds(40));
  std::string payload = R"([{"channel":"chat","text":")" + std::string(1500, 'x') + R"("}])";
  auto start = std::chrono::steady_clock::now();
  auto result = patient.post(kSend, formField("json_payload", payload), {"Expect: 100-continue"});
  EXPECT_EQ(result.status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(everything(bob).size(), 1u);
}

// Raw socket, bypassing curl. The read loop ends only when the relay closes the connection after
// its 400, and the later send checks the relay still serves.
TEST_F(RelayHttp, GarbageOnTheWireGetsA400AndTheRelayCarriesOn) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(relay.port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  std::string garbage = "THIS IS NOT HTTP\r\n\r\n";
  ASSERT_EQ(::write(fd, garbage.data(), garbage.size()), static_cast<ssize_t>(garbage.size()));
  std::string reply;
  char buffer[512];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) reply.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  EXPECT_EQ(reply.rfind("HTTP/1.1 400", 0), 0u) << reply;
  EXPECT_EQ(alice.send(R"([{"channel":"chat"}])").status, 200);
  EXPECT_EQ(everything(bob).size(), 1u);
}

}  // namespace
}  // namespace corvane::testing
