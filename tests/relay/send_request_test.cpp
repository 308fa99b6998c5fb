// One send, straight into a store: what becomes an event, for whom, and whom it wakes.
#include "relay/send_request.h"

#include <gtest/gtest.h>

#include "relay/memory_event_store.h"

namespace corvane::relay {
namespace {

// Calls handleSend directly with an in-memory store and an empty ServiceTable, so any service a
// test does not add is unknown.
struct SendFixture {
  MemoryEventStore store{MemoryStoreLimits{}, 1};
  ServiceTable services;
  ClientShare share;  ///< unbounded unless a test sets it

  // Form-encodes the payload as json_payload. Only '+', '%' and '&' are escaped, as '%' and two
  // upper-case hex digits, so '+' (0x2B) becomes %2B; every other character passes unchanged.
  // maxPayload defaults to 1 MiB and is passed with the fixture's share.
  SendOutcome send(const std::string& client, const std::string& payload, size_t maxPayload = 1 << 20) {
    std::string body = "json_payload=";
    for (char c : payload) {
      if (c == '+' || c == '%' || c == '&') {
        static const char* hex = "0123456789ABCDEF";
        body += '%';
        // Masking each nibble with 15 keeps the index within the 16 hex digits even when char is
        // signed.
        body += hex[(c >> 4) & 15];
        body += hex[c & 15];
      } else {
        body += c;
      }
    }
    return handleSend(store, services, client, body, SendLimits{maxPayload, share});
  }

  // Reads up to 1000 events visible to client from an empty cursor and parses each stored text
  // back into JSON.
  std::vector<json::Value> eventsFor(const std::string& client) {
    std::vector<json::Value> out;
    for (const auto& text : store.readAfter(client, {}, 1000).events) out.push_back(*json::parse(*text));
    return out;
  }
};

// One object and one bare string become two events, stored once in the shared store. Every client
// sees both, numbered from 1, and the answer wakes everyone.
TEST(HandleSend, PlainMessagesBecomeOneEventForEveryone) {
  SendFixture f;
  auto outcome = f.send("a", R"([{"channel":"chat","text":"hi"},"loose text"])");
  EXPECT_EQ(outcome.answer.status, 200u);
  EXPECT_EQ(outcome.answer.body, R"({"accepted":2,"status":"ok"})");
  EXPECT_TRUE(outcome.wake.everyone);
  EXPECT_EQ(f.store.size(), 2u);  // stored once, not once per client
  for (const char* client : {"a", "b"}) {
    auto events = f.eventsFor(client);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["text"], "hi");
    EXPECT_EQ(events[0]["bridge_event_id"], 1);
    EXPECT_EQ(events[1], "loose text");
  }
}

// One valid event is stored first. Then each bad body, under a 32-byte payload limit, must get its
// own status and error, wake nobody, and leave the store at one event. Forty digits exceed 32 and
// give 413, "%ZZ" is not hex, and "[1," and "[\"x]" are unfinished arrays.
TEST(HandleSend, BadInputIsRefusedAndStoresNothing) {
  SendFixture f;
  f.send("a", R"([{"keep":"me"}])");
  const struct {
    std::string body;
    unsigned status;
    const char* error;
  } cases[] = {
      {"other=1", 400, "missing json_payload"},
      {"json_payload=%7B%7D", 400, "json_payload is not a JSON array"},
      {"json_payload=%5B1%2C", 400, "json_payload is not a JSON array"},
      {"json_payload=", 400, "json_payload is not a JSON array"},
      {"json_payload=%5B%22x%5D", 400, "json_payload is not a JSON array"},
      {"json_payload=%5B%5D%ZZ", 400, "bad form encoding"},
      {"json_payload=" + std::string(40, '1'), 413, "json_payload too large"},
  };
  for (const auto& c : cases) {
    auto outcome = handleSend(f.store, f.services, "a", c.body, SendLimits{32, {}});
    EXPECT_EQ(outcome.answer.status, c.status) << c.body;
    EXPECT_EQ(*json::parse(outcome.answer.body), (json::Value{{"error", c.error}})) << c.body;
    EXPECT_FALSE(outcome.wake.everyone);
    EXPECT_TRUE(outcome.wake.clients.empty());
  }
  EXPECT_EQ(f.store.size(), 1u);
}

// Whitespace around the brackets still parses as an array; nothing is stored and the answer does
// not wake everyone.
TEST(HandleSend, AnEmptyArrayIsAcceptedAndWakesNobody) {
  SendFixture f;
  auto outcome = f.send("a", " [ ] ");
  EXPECT_EQ(outcome.answer.status, 200u);
  EXPECT_FALSE(outcome.wake.everyone);
  EXPECT_EQ(f.store.size(), 0u);
}

// A channel written with spaces and mixed case still counts as a service request. The unknown
// service is answered to the caller alone, with the error both at top level and inside response
// with status "error", and with the same server_now_ms in both places.
TEST(HandleSend, AnUnknownServiceIsAnsweredToTheCallerAlone) {
  SendFixture f;
  auto outcome = f.send("caller", R"([{"channel":"  SERVICE_Request ","req_id":"app-t_1","sessionId":"app-t",)"
                                  R"("service":"corvane.audio_session.create","payload":{"x":1}}])");
  EXPECT_EQ(outcome.answer.status, 200u);
  EXPECT_FALSE(outcome.wake.everyone);
  EXPECT_EQ(outcome.wake.clients, std::vector<std::string>{"caller"});
  EXPECT_TRUE(f.eventsFor("other").empty());
  auto events = f.eventsFor("caller");
  ASSERT_EQ(events.size(), 1u);
  const json::Value& event = events[0];
  EXPECT_EQ(event["channel"], "service_response");
  EXPECT_EQ(event["req_id"], "app-t_1");
  EXPECT_EQ(event["error"], "Unknown service: corvane.audio_session.create");
  EXPECT_EQ(event["response"]["error"], "Unknown service: corvane.audio_session.create");
  EXPECT_EQ(event["response"]["status"], "error");
  EXPECT_GT(event["server_now_ms"].get<int64_t>(), 0);
  EXPECT_EQ(event["response"]["server_now_ms"], event["server_now_ms"]);
  EXPECT_GT(event["bridge_event_id"].get<int64_t>(), 0);
}

// The echo handler records each request and returns a response plus one push to client "member".
// The test shows the trimmed service name, the client and the sessionId reaching the handler,
// req_id echoed as the number it was sent as, and the chat after the call reaching everyone, so
// member sees the push and then the chat.
TEST(HandleSend, ServicesInTheTableAnswerAndPush) {
  SendFixture f;
  std::vector<ServiceRequest> seen;
  // ServiceCall is a coroutine type here, so the handler ends in co_return.
  f.services.add("corvane.test.echo", [&](const ServiceRequest& request) -> ServiceCall {
    seen.push_back(request);
    ServiceResult result;
    result.response["echo"] = request.payload;
    result.pushes.push_back({"member", json::Value{{"channel", "audio_session_event"}, {"n", 1}}});
    co_return result;
  });
  auto outcome = f.send("host", R"([{"channel":"service_request","req_id":17,"sessionId":"app-h",)"
                                R"("service":" corvane.test.echo ","payload":{"a":[1,2]}},{"channel":"chat"}])");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].client, "host");
  EXPECT_EQ(seen[0].sessionId, "app-h");
  EXPECT_EQ(seen[0].service, "corvane.test.echo");
  EXPECT_TRUE(outcome.wake.everyone);  // the chat message
  auto hostEvents = f.eventsFor("host");
  ASSERT_EQ(hostEvents.size(), 2u);
  EXPECT_EQ(hostEvents[0]["req_id"], 17);  // as the caller sent it
  EXPECT_EQ(hostEvents[0]["response"]["echo"], (json::Value{{"a", {1, 2}}}));
  EXPECT_FALSE(hostEvents[0].contains("error"));
  EXPECT_EQ(hostEvents[1]["channel"], "chat");
  auto memberEvents = f.eventsFor("member");
  ASSERT_EQ(memberEvents.size(), 2u);
  EXPECT_EQ(memberEvents[0]["channel"], "audio_session_event");
  EXPECT_GT(memberEvents[0]["bridge_event_id"].get<int64_t>(), 0);
}

TEST(HandleSend, AServiceRequestIsRecognisedHoweverItsChannelIsWritten) {
  for (const char* channel : {"service_request", "SERVICE_REQUEST", " service_request\\t", "service\\u005frequest",
                              "\\u0053ervice_Request"}) {
    SendFixture f;
    f.send("a", std::string(R"([{"req_id":"r","service":"s","channel":")") + channel + R"("}])");
    auto events = f.eventsFor("b");
    EXPECT_TRUE(events.empty()) << channel;  // answered to the caller, not relayed to all
    ASSERT_EQ(f.eventsFor("a").size(), 1u) << channel;
    EXPECT_EQ(f.eventsFor("a")[0]["channel"], "service_response") << channel;
  }
  // Naming the channel elsewhere does not make a message a request.
  SendFixture f;
  f.send("a", R"([{"channel":"chat","text":"service_request"}])");
  EXPECT_EQ(f.eventsFor("b").size(), 1u);
}

// The handler fails with storage unavailable. A post holding a chat and then two calls answers
// 503, the handler runs once, one call is recorded as failed, nothing is stored (not even the chat
// before it), and nobody is woken.
TEST(HandleSend, AServiceWhoseStorageFailsMakesThePostA503AndKeepsNothingOfIt) {
  SendFixture f;
  int calls = 0;
  f.services.add("corvane.test.stored", [&](const ServiceRequest&) -> ServiceCall {
    ++calls;
    co_return Error{"storage unavailable"};
  });
  auto outcome = f.send("a", R"([{"channel":"chat"},{"channel":"service_request","req_id":"r1",)"
                             R"("service":"corvane.test.stored"},{"channel":"service_request","req_id":"r2",)"
                             R"("service":"corvane.test.stored"}])");
  EXPECT_EQ(outcome.answer.status, 503);
  EXPECT_EQ(*json::parse(outcome.answer.body), (json::Value{{"error", "storage unavailable"}}));  // as a post the store refuses
  EXPECT_EQ(calls, 1);  // the post stops at the first failure
  ASSERT_EQ(outcome.serviceCalls.size(), 1u);
  EXPECT_TRUE(outcome.serviceCalls[0].failed);
  EXPECT_FALSE(outcome.wake.everyone);
  EXPECT_EQ(f.store.size(), 0u);  // not even the plain message before it
}

// A request with no service field still gets a service_response, with the error "service name is
// required".
TEST(HandleSend, AServiceRequestWithoutANameIsAnsweredWithAnError) {
  SendFixture f;
  f.send("a", R"([{"channel":"service_request","req_id":"r"}])");
  auto events = f.eventsFor("a");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["error"], "service name is required");
}

// A share of 3 events: [1,2] takes 2, so [3,4] would make 4 and is refused with 429 and no wake.
// [1,2,3,4] is 413 because four exceeds the share even when it is empty. b's three fit in its own
// share, and c sees 2+3=5. A 1000-byte share fits one string of about 500 bytes but not a second.
TEST(HandleSend, AClientsShareBoundsWhatItsPostsKeep) {
  SendFixture f;
  f.share = ClientShare{3, SIZE_MAX};
  EXPECT_EQ(f.send("a", R"([1,2])").answer.status, 200u);
  auto full = f.send("a", R"([3,4])");
  EXPECT_EQ(full.answer.status, 429u);
  EXPECT_FALSE(full.wake.everyone);
  EXPECT_EQ(f.send("a", R"([1,2,3,4])").answer.status, 413u);  // could never fit
  EXPECT_EQ(f.send("b", R"([5,6,7])").answer.status, 200u);     // b has a share of its own
  EXPECT_EQ(f.eventsFor("c").size(), 5u);

  SendFixture bytes;
  bytes.share = ClientShare{SIZE_MAX, 1000};
  std::string big = "[\"" + std::string(500, 'x') + "\"]";
  EXPECT_EQ(bytes.send("a", big).answer.status, 200u);
  EXPECT_EQ(bytes.send("a", big).answer.status, 429u);
}

// Reserved channels are dropped. The answer reports 1 accepted and 3 refused, and its reason names
// each distinct channel once in first-seen order, as refusedChannels does; b sees only the chat.
TEST(HandleSend, ReservedChannelsAreDroppedAndCounted) {
  SendFixture f;
  auto outcome = f.send("a", R"([{"channel":"corvane_status"},{"channel":"chat"},{"channel":"audio_event"},)"
                             R"({"channel":"corvane_status"}])");
  EXPECT_EQ(outcome.answer.status, 200u);
  EXPECT_EQ(json::parse(outcome.answer.body),
            (json::Value{{"accepted", 1}, {"refused", 3}, {"refused_reason", "reserved channel: corvane_status, audio_event"},
                         {"status", "ok"}}));
  EXPECT_EQ(outcome.refusedChannels, (std::vector<std::string>{"corvane_status", "audio_event"}));
  EXPECT_EQ(f.eventsFor("b").size(), 1u);
}

}  // namespace
}  // namespace corvane::relay
