/*
 * Tests how the app service client turns a call into a request message and matches an answer event
 * to that request. Each request is sent as a one-element JSON array through the send hook, with
 * sorted keys, HTML-safe escapes and a fresh req_id for every attempt. An answer counts only when
 * an event on the service_response channel carrying the same req_id reaches handleEvent while the
 * attempt still waits. Rate-limit answers are retried after a computed delay through the sleep
 * hook, up to four attempts. Every answer's server_now_ms is handed to updateServerTime.
 */
#include "sessions/service_client.h"

#include <gtest/gtest.h>

#include <deque>

#include "common/dynamic_readers.h"
#include "sessions/server_clock.h"

namespace corvane {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Records a test failure for text that does not parse and returns an empty value, so the test goes
// on.
json::Value parsed(const std::string& text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(json::Value{});
}

// The event shape handleEvent looks for: channel, req_id and the response object.
json::Value answerEvent(const std::string& requestID, const json::Value& response,
                        const std::string& channel = "service_response") {
  return json::Value{{"channel", channel}, {"req_id", requestID}, {"response", response}};
}

/// A client whose post is scripted: every send is recorded, and the next scripted
/// answer (if any) is handed back through handleEvent before the send returns, as a
/// fast relay would. Sleeps are recorded, not slept.
struct ScriptedClient {
  AppServiceClient client;
  std::vector<std::string> sent;
  std::vector<std::string> requestIDs;
  // Each send takes one entry. A nullopt entry leaves that attempt unanswered, so the request
  // waits out answerTimeout.
  std::deque<std::optional<json::Value>> answers;  // nullopt: no answer to that attempt
  std::vector<nanoseconds> sleeps;
  std::vector<int64_t> serverTimes;
  std::vector<bool> claimed;
  bool sendSucceeds = true;

  ScriptedClient() {
    // With "tok" the session id is "app-tok" and request ids run "app-tok_1", "app-tok_2" and so
    // on, as the tests below check.
    client.initialize("tok");
    ServiceClientHooks hooks;
    hooks.send = [this](std::string_view encoded) {
      sent.emplace_back(encoded);
      const json::Value message = parsed(std::string(encoded));
      // The req_id is read from the first element of the sent array.
      requestIDs.push_back(message.at(0).at("req_id").get<std::string>());
      if (!answers.empty()) {
        std::optional<json::Value> answer = std::move(answers.front());
        answers.pop_front();
        // The answer is delivered while request is still inside send, so the waiting entry for
        // this id must already exist. The recorded true values show that it does.
        if (answer) claimed.push_back(client.handleEvent(answerEvent(requestIDs.back(), *answer)));
      }
      // Returning false makes request fail with "service request failed to send" and removes its
      // entry.
      return sendSucceeds;
    };
    // Sleeps are recorded rather than slept, so retry delays can be compared exactly and at once.
    hooks.sleep = [this](nanoseconds d) { sleeps.push_back(d); };
    hooks.updateServerTime = [this](int64_t ms) { serverTimes.push_back(ms); };
    hooks.answerTimeout = milliseconds(50);
    client.setHooks(std::move(hooks));
  }
};

TEST(ServiceClient, MessageCarriesSortedKeysAndHtmlSafeText) {
  ScriptedClient s;
  s.answers.push_back(json::Value{{"ok", true}});
  ServiceCallResult result = s.client.request("corvane.audio_session.heartbeat",
                                              json::Value{{"session_code", "<a&b>"}, {"b", 1}, {"a", 0.5}});
  ASSERT_TRUE(result.ok()) << result.error->message;
  EXPECT_EQ(result.response->at("ok"), true);
  ASSERT_EQ(s.sent.size(), 1u);
  EXPECT_EQ(s.sent[0],
            R"([{"channel":"service_request","payload":{"a":0.5,"b":1,"session_code":"\u003ca\u0026b\u003e"},)"
            R"("req_id":"app-tok_1","service":"corvane.audio_session.heartbeat","sessionId":"app-tok"}])");
}

// A restarted daemon fetches again the answers its killed run had not yet kept: its own
// request numbers start past them (the main flow counts from its start time).
TEST(ServiceClient, AnswersToAnEarlierRunDoNotMatchThisRunsCalls) {
  ScriptedClient s;
  // The second argument sets where request numbers start, so the first id is that value plus one.
  s.client.initialize("tok", 1700000000000);
  s.answers.push_back(parsed(R"({"status": "ok"})"));
  EXPECT_TRUE(s.client.request("svc", json::Value::object()).ok());
  EXPECT_EQ(s.requestIDs, std::vector<std::string>{"app-tok_1700000000001"});
}

TEST(ServiceClient, EveryAttemptHasItsOwnId) {
  ScriptedClient s;
  // retry_after_seconds 0.5 leads to a sleep of 525 ms (seconds in ms plus 25), then a second
  // attempt under a new id.
  s.answers.push_back(parsed(R"({"error": "Rate limit exceeded", "retry_after_seconds": 0.5})"));
  s.answers.push_back(parsed(R"({"status": "ok"})"));
  ServiceCallResult result = s.client.request("svc", json::Value::object());
  EXPECT_TRUE(result.ok());
  EXPECT_EQ(s.requestIDs, (std::vector<std::string>{"app-tok_1", "app-tok_2"}));
  EXPECT_EQ(s.sleeps, (std::vector<nanoseconds>{milliseconds(525)}));
  s.answers.push_back(parsed(R"({})"));
  // Ids keep counting across calls: after two attempts, this call uses number 3.
  s.client.requestOnce("svc", json::Value::object());
  EXPECT_EQ(s.requestIDs.back(), "app-tok_3");
}

// A retry happens only when the trimmed error text equals "rate limit exceeded" in any case and
// the delay comes out above zero. Any other text, even with a delay, returns at once.
TEST(ServiceClient, RateLimitedCallsRetryOnlyForTheExactTextWithADelay) {
  const char* limited03 = R"({"error": "  rate LIMIT exceeded ", "retry_after_seconds": 0.3})";
  const char* limitedNoDelay = R"({"error": "  rate LIMIT exceeded "})";
  const char* limitedZero = R"({"error": "Rate limit exceeded", "retry_after_seconds": 0})";
  const char* limitedText = R"({"error": "Rate limit exceeded", "retry_after_seconds": " 1 "})";
  const char* notLimit = R"({"error": "Rate limit exceeded because", "retry_after_seconds": 1})";
  const char* fine = R"({"status": "ok"})";
  struct Case {
    std::vector<const char*> answers;
    std::vector<nanoseconds> sleeps;
    size_t attempts;
    const char* error;  // nullptr: success
  } cases[] = {
      {{limited03, fine}, {milliseconds(325)}, 2, nullptr},
      {{limitedNoDelay, fine}, {}, 1, "rate LIMIT exceeded"},
      {{limitedZero, fine}, {}, 1, "Rate limit exceeded"},
      {{limitedText, fine}, {milliseconds(1025)}, 2, nullptr},
      {{notLimit, fine}, {}, 1, "Rate limit exceeded because"},
      {{limitedText, limitedText, limitedText, limitedText, fine},
       {milliseconds(1025), milliseconds(1025), milliseconds(1025)},
       4,
       "Rate limit exceeded"},
  };
  for (const auto& c : cases) {
    ScriptedClient s;
    for (const char* answer : c.answers) s.answers.push_back(parsed(answer));
    ServiceCallResult result = s.client.request("svc", json::Value::object());
    SCOPED_TRACE(c.answers.front());
    EXPECT_EQ(s.sleeps, c.sleeps);
    EXPECT_EQ(s.sent.size(), c.attempts);
    if (c.error) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error->message, c.error);
      EXPECT_TRUE(result.response.has_value());  // the server's answer comes with its error
    } else {
      EXPECT_TRUE(result.ok());
    }
  }
}

// Traces: 1.99 s gives 2015 ms, capped to 2000; 1e-12 s gives about 25 ms, raised to 50. A numeric
// string counts as a number. Zero, negative, non-numeric or missing values give no delay.
TEST(ServiceClient, RetryDelayTable) {
  struct Case {
    const char* response;  // nullptr: no response
    nanoseconds delay;
  } cases[] = {
      {R"({"retry_after_seconds": 0.5})", milliseconds(525)},
      {R"({"retry_after_seconds": 1})", milliseconds(1025)},
      {R"({"retry_after_seconds": 1.99})", milliseconds(2000)},
      {R"({"retry_after_seconds": 1e300})", milliseconds(2000)},
      {R"({"retry_after_seconds": 1e-12})", milliseconds(50)},
      {R"({"retry_after_seconds": "0.3"})", milliseconds(325)},
      {R"({"retry_after_seconds": 0})", nanoseconds(0)},
      {R"({"retry_after_seconds": -1})", nanoseconds(0)},
      {R"({"retry_after_seconds": "soon"})", nanoseconds(0)},
      {R"({})", nanoseconds(0)},
      {nullptr, nanoseconds(0)},
  };
  for (const auto& c : cases) {
    std::optional<json::Value> response;
    if (c.response) response = parsed(c.response);
    EXPECT_EQ(serviceRetryDelay(response), c.delay) << (c.response ? c.response : "none");
  }
  // Both the rate-limit text in the response and an error are needed. Either one alone is not a
  // rate limit.
  const std::optional<json::Value> limited = parsed(R"({"error": " rate limit EXCEEDED"})");
  EXPECT_TRUE(isRateLimitServiceError(limited, Error{"x"}));
  EXPECT_FALSE(isRateLimitServiceError(limited, std::nullopt));
  EXPECT_FALSE(isRateLimitServiceError(std::nullopt, Error{"Rate limit exceeded"}));
}

// An empty service name fails before anything is sent. A non-object answer is replaced by a built
// error object. A server's error text becomes the message, and its response is kept.
TEST(ServiceClient, FailuresWithTheirExactTexts) {
  {
    ScriptedClient s;
    ServiceCallResult result = s.client.request("", json::Value::object());
    EXPECT_EQ(result.error->message, "service name is required");
    EXPECT_TRUE(s.sent.empty());
  }
  {
    ScriptedClient s;
    s.sendSucceeds = false;
    ServiceCallResult result = s.client.request("svc", json::Value::object());
    EXPECT_EQ(result.error->message, "service request failed to send");
    EXPECT_FALSE(result.response.has_value());
    // The attempt is over: its entry is gone.
    EXPECT_FALSE(s.client.handleEvent(answerEvent(s.requestIDs.at(0), json::Value::object())));
  }
  {
    ScriptedClient s;
    s.answers.push_back(json::Value("not an object"));
    ServiceCallResult result = s.client.request("svc", json::Value::object());
    EXPECT_EQ(result.error->message, "Invalid service response");
    ASSERT_TRUE(result.response.has_value());
    EXPECT_EQ(*result.response, parsed(R"({"status": "error", "error": "Invalid service response"})"));
  }
  {
    ScriptedClient s;
    s.answers.push_back(parsed(R"({"error": "Session not found", "status": "error"})"));
    ServiceCallResult result = s.client.request("svc", json::Value::object());
    EXPECT_EQ(result.error->message, "Session not found");
    EXPECT_EQ(getStringValue(*result.response, "status"), "error");
  }
}

// With no answer the request times out after 50 ms, and its entry is removed, so a late answer
// with that id is refused.
TEST(ServiceClient, LateAnswerIsNotClaimed) {
  ScriptedClient s;
  s.answers.push_back(std::nullopt);
  ServiceCallResult result = s.client.request("svc", json::Value::object());
  EXPECT_EQ(result.error->message, "service request timed out");
  EXPECT_FALSE(result.response.has_value());
  EXPECT_FALSE(s.client.handleEvent(answerEvent(s.requestIDs.at(0), json::Value::object())));
}

// Both events are claimed, but the result keeps the first answer (n = 1); the second is dropped.
TEST(ServiceClient, SecondAnswerWhileTheFirstWaitsIsDropped) {
  ScriptedClient s;
  s.client.setHooks([&] {
    ServiceClientHooks hooks;
    hooks.send = [&](std::string_view encoded) {
      const std::string id = parsed(std::string(encoded)).at(0).at("req_id").get<std::string>();
      s.claimed.push_back(s.client.handleEvent(answerEvent(id, json::Value{{"n", 1}})));
      s.claimed.push_back(s.client.handleEvent(answerEvent(id, json::Value{{"n", 2}})));
      return true;
    };
    hooks.answerTimeout = milliseconds(50);
    return hooks;
  }());
  ServiceCallResult result = s.client.request("svc", json::Value::object());
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.response->at("n"), 1);
  EXPECT_EQ(s.claimed, (std::vector<bool>{true, true}));
}

// The channel is compared after trimming and ignoring case. On other channels the event is not
// claimed, so the request times out after 20 ms and fails.
TEST(ServiceClient, WhichEventsAreClaimed) {
  struct Case {
    const char* channel;
    bool claimed;
  } cases[] = {
      {"service_response", true},
      {" SERVICE_RESPONSE ", true},
      {"Service_Response", true},
      {"audio_session_event", false},
      {"service_request", false},
  };
  for (const auto& c : cases) {
    ScriptedClient s;
    std::vector<bool> claimed;
    s.client.setHooks([&] {
      ServiceClientHooks hooks;
      hooks.send = [&](std::string_view encoded) {
        const std::string id = parsed(std::string(encoded)).at(0).at("req_id").get<std::string>();
        claimed.push_back(s.client.handleEvent(answerEvent(id, json::Value::object(), c.channel)));
        return true;
      };
      hooks.answerTimeout = milliseconds(20);
      return hooks;
    }());
    ServiceCallResult result = s.client.request("svc", json::Value::object());
    EXPECT_EQ(claimed, std::vector<bool>{c.claimed}) << c.channel;
    EXPECT_EQ(result.ok(), c.claimed) << c.channel;
  }
  // Events that are not objects, carry a blank req_id or name an id never issued are not claimed.
  ScriptedClient s;
  EXPECT_FALSE(s.client.handleEvent(json::Value("service_response")));
  EXPECT_FALSE(s.client.handleEvent(parsed(R"({"channel": "service_response", "req_id": " "})")));
  EXPECT_FALSE(s.client.handleEvent(parsed(R"({"channel": "service_response", "req_id": "app-tok_99"})")));
}

// Answers that carry an error still set the clock. Zero, negative, non-numeric or missing
// server_now_ms leave the offset at 0. With local time 1000, 5000 gives 4000 and "2500" gives
// 1500.
TEST(ServiceClient, EveryDeliveredAnswerSetsTheServerClock) {
  struct Case {
    const char* answer;
    int64_t offsetAfter;  // the local clock stands at 1000
  } cases[] = {
      {R"({"status": "ok"})", 0},
      {R"({"server_now_ms": 0})", 0},
      {R"({"server_now_ms": -5})", 0},
      {R"({"server_now_ms": "abc"})", 0},
      {R"({"server_now_ms": 5000, "error": "Session expired"})", 4000},
      {R"({"server_now_ms": "2500"})", 1500},
  };
  for (const auto& c : cases) {
    ScriptedClient s;
    ServerClock clock([] { return int64_t{1000}; });
    s.client.setHooks([&] {
      ServiceClientHooks hooks;
      hooks.send = [&](std::string_view encoded) {
        const std::string id = parsed(std::string(encoded)).at(0).at("req_id").get<std::string>();
        s.client.handleEvent(answerEvent(id, parsed(c.answer)));
        return true;
      };
      hooks.updateServerTime = [&](int64_t ms) { clock.updateServerTime(ms); };
      hooks.answerTimeout = milliseconds(50);
      return hooks;
    }());
    s.client.request("svc", json::Value::object());
    EXPECT_EQ(clock.offsetMs(), c.offsetAfter) << c.answer;
  }
}

TEST(ServiceClient, ProcessWideClientIsOne) {
  // Each call returns the same instance.
  EXPECT_EQ(&appServices(), &appServices());
}

}  // namespace
}  // namespace corvane
