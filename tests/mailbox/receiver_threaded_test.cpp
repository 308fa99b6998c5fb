// The receiver loop on its own thread: against the real corvane-relay (events reach
// every inbox, consumers, a 500 with a valid envelope) and against a bare server for
// what only it can show (the first poll's query, time-outs, back-offs).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/run_flag.h"
#include "mailbox/mailbox_files.h"
#include "mailbox/receiver.h"
#include "relay_client_test_support.h"
#include "temp_dir.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::fieldOf;
using testing::httpResponse;
using testing::LogCapture;
using testing::readText;
using testing::RecordingServer;
using testing::LoopbackRelay;
using testing::TempDir;
using testing::waitUntil;

// The cursor as the process set it at start, before any test touched it.
std::optional<ReceiveCursor> initialCursor;
class InitialCursorEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { initialCursor = receiveCursor(); }
};
[[maybe_unused]] auto* const registered = ::testing::AddGlobalTestEnvironment(new InitialCursorEnvironment);

// The receiver thread with everything it refers to.
class ReceiverRun {
 public:
  ReceiverRun(const std::string& relayUrl, std::vector<MonitoredMod> mods, ReceiverHooks hooks = {},
              std::chrono::milliseconds pollTimeout = 30s)
      : mods_(std::move(mods)),
        hooks_(std::move(hooks)),
        relay_(relayUrl, "receiver-client", loop_.running(), RelayTimeouts{10s, pollTimeout}) {
    loop_.start([this](WaitGroup& group, const RunFlag& running) {
      fetchFromServerLoop(mods_, group, relay_, hooks_, running);
    });
  }
  ~ReceiverRun() { loop_.stop(); }
  /// Clears the run flag and waits for the loop to finish its current step.
  void stop() { loop_.stop(); }
  bool stoppedWithin(std::chrono::milliseconds bound) { return loop_.stoppedWithin(bound); }

 private:
  testing::LoopThread loop_;
  std::vector<MonitoredMod> mods_;
  ReceiverHooks hooks_;
  RelayClient relay_;
};

class ReceiverLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 3; ++i) mods.push_back({"mod" + std::to_string(i), folders[i].path(), folders[i].path()});
  }
  std::string inbox(int i) { return readText(folders[i] / "inbox.json"); }

  TempDir folders[3];
  std::vector<MonitoredMod> mods;
};

TEST_F(ReceiverLoopTest, FirstPollCarriesTheStartTimeAndIdZero) {
  ASSERT_TRUE(initialCursor);
  EXPECT_EQ(initialCursor->lastServerEventID, 0);
  EXPECT_LE(initialCursor->lastServerPollTime, unixSeconds());
  EXPECT_GT(initialCursor->lastServerPollTime, unixSeconds() - 600);
  setReceiveCursor(*initialCursor);

  RecordingServer server(httpResponse("200 OK", R"({"events":[],"last_event_id":0,"server_now":0})"));
  ReceiverRun run(server.url(), mods);
  ASSERT_TRUE(waitUntil([&] { return server.requestCount() >= 1; }));
  run.stop();
  EXPECT_EQ(server.requests()[0].requestLine, "GET /trailmakers/corvane/receive.php?since=" +
                                                  std::to_string(initialCursor->lastServerPollTime) +
                                                  "&since_id=0 HTTP/1.1");
  EXPECT_EQ(server.requests()[0].header("x-corvane-client"), "receiver-client");
}

TEST_F(ReceiverLoopTest, EmptyAnswersArePolledAgainAtOnceWithoutLogging) {
  setReceiveCursor({1000, 0});
  RecordingServer server(httpResponse("200 OK", R"({"events":[]})"));
  LogCapture log;
  ReceiverRun run(server.url(), mods);
  // A pause between polls would take seconds for these.
  EXPECT_TRUE(waitUntil([&] { return server.requestCount() >= 20; }, 20s));
  run.stop();
  EXPECT_TRUE(log.lines().empty()) << log.text();
}

TEST_F(ReceiverLoopTest, TimedOutPollIsRepeatedAtOnceWithoutLogging) {
  setReceiveCursor({1000, 0});
  RecordingServer silent("");  // holds every poll unanswered
  LogCapture log;
  ReceiverRun run(silent.url(), mods, {}, 150ms);
  EXPECT_TRUE(waitUntil([&] { return silent.requestCount() >= 4; }, 20s));
  run.stop();
  EXPECT_TRUE(log.lines().empty()) << log.text();
}

struct BackoffCase {
  const char* name;
  std::string response;  // empty: nothing listens
  std::string logged;
  std::string mentions{};
};

TEST_F(ReceiverLoopTest, FailuresAreLoggedAndBackedOffFiveSeconds) {
  setReceiveCursor({1000, 0});
  const BackoffCase cases[] = {
      {"HTML error page", httpResponse("502 Bad Gateway", "<html><body>502</body></html>", "text/html"),
       "Receiver: CRITICAL: Failed to parse response: "},
      {"nothing listening", "", "Receiver: HTTP Error: GET \"http://127.0.0.1:"},
      {"redirect to another server",
       "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/trailmakers/corvane/receive.php\r\n"
       "Content-Length: 0\r\nConnection: close\r\n\r\n",
       "Receiver: HTTP Error: GET \"http://127.0.0.1:",
       "redirect (302 Found) to http://127.0.0.1:1/trailmakers/corvane/receive.php not followed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<RecordingServer> server;
    std::string url = "http://127.0.0.1:1";
    if (!c.response.empty()) {
      server.emplace(c.response);
      url = server->url();
    }
    LogCapture log;
    auto start = std::chrono::steady_clock::now();
    {
      ReceiverRun run(url, mods);
      ASSERT_TRUE(waitUntil([&] { return log.count("Receiver:") >= 1; }));
      std::this_thread::sleep_for(1s);
      // Still in the back-off: one attempt, one line.
      EXPECT_EQ(log.count("Receiver:"), 1u) << log.text();
      if (server) {
        EXPECT_EQ(server->requestCount(), 1u);
      }
      EXPECT_EQ(log.lines()[0].rfind(c.logged, 0), 0u) << log.text();
      EXPECT_TRUE(log.contains(c.mentions)) << log.text();
      // The next attempt comes once the back-off is over.
      EXPECT_TRUE(waitUntil([&] { return log.count("Receiver:") >= 2; }, 15s)) << log.text();
      EXPECT_GE(std::chrono::steady_clock::now() - start, 5s);
      EXPECT_TRUE(run.stoppedWithin(5s)) << "the end of the run ends a back-off at once";
    }
  }
}

TEST_F(ReceiverLoopTest, RelayedEventsReachEveryInboxAndConsumersTakeTheirs) {
  setReceiveCursor({unixSeconds(), 0});
  LoopbackRelay relayServer({"--hold-seconds", "0.5"});
  ASSERT_FALSE(relayServer.url().empty()) << relayServer.output();
  RunFlag running{true};
  RelayClient sender(relayServer.url(), "someone-else", running);

  std::atomic<int> sessionEvents{0};
  std::atomic<int64_t> lastServerMs{0};
  ReceiverHooks hooks;
  hooks.updateServerTime = [&](int64_t ms) { lastServerMs = ms; };
  hooks.handleSessionEvent = [&](const json::Value& event) {
    if (event.value("channel", "") != "audio_session_event") return false;
    ++sessionEvents;
    return true;
  };
  LogCapture log;
  ReceiverRun run(relayServer.url(), mods, hooks);
  // Clients cannot post session events (the relay emits them itself): the consumers
  // see none here, and everything else reaches every inbox.
  ASSERT_TRUE(sender.sendToServer(R"([{"channel":"chat","n":1},"plain",{"channel":"chat","n":2}])"));

  ASSERT_TRUE(waitUntil([&] { return inbox(2).find("\"n\":2") != std::string::npos; }));
  for (int i = 0; i < 3; ++i) {
    auto events = json::decodeRawArray(inbox(i));
    ASSERT_TRUE(events) << inbox(i);
    ASSERT_EQ(events->size(), 3u) << inbox(i);
    EXPECT_EQ(fieldOf((*events)[0], "n"), 1);
    EXPECT_GT(fieldOf((*events)[0], "bridge_event_id").get<int64_t>(), 0);
    EXPECT_EQ((*events)[1], "\"plain\"");
    EXPECT_EQ(fieldOf((*events)[2], "n"), 2);
  }
  EXPECT_EQ(sessionEvents, 0);
  EXPECT_GT(lastServerMs.load(), 0);
  EXPECT_GT(receiveCursor().lastServerEventID, 0);

  // The next events are fetched after the cursor: nothing twice. (The string carries no
  // number the inbox filter could keep it by, so this merge drops it.)
  ASSERT_TRUE(sender.sendToServer(R"([{"channel":"chat","n":3}])"));
  ASSERT_TRUE(waitUntil([&] { return inbox(0).find("\"n\":3") != std::string::npos; }));
  auto events = json::decodeRawArray(inbox(0));
  ASSERT_EQ(events->size(), 3u) << inbox(0);
  EXPECT_EQ(fieldOf((*events)[1], "n"), 2);
  run.stop();
  EXPECT_TRUE(log.lines().empty()) << log.text();
}

// A service answer that the relay holds behind a backlog (here 900 events, nine answers'
// worth) reaches its waiting call while no inbox merge can run (the test holds the
// merges' mutex, as a long merge of a large inbox does): the receiver goes on polling
// while the backlog waits for its merges, which all land once they can.
TEST_F(ReceiverLoopTest, AServiceAnswerBehindABacklogIsHandedOverWhileMergesWait) {
  constexpr int kBacklog = 900;
  setReceiveCursor({unixSeconds() - 5, 0});
  LoopbackRelay relayServer({"--hold-seconds", "0.5", "--max-batch", "100"});
  ASSERT_FALSE(relayServer.url().empty()) << relayServer.output();
  RunFlag running{true};
  RelayClient someoneElse(relayServer.url(), "someone-else", running);
  RelayClient self(relayServer.url(), "receiver-client", running);
  std::string backlog = "[";
  for (int n = 0; n < kBacklog; ++n) {
    backlog += std::string(n > 0 ? "," : "") + R"({"channel":"chat","n":)" + std::to_string(n) + "}";
  }
  ASSERT_TRUE(someoneElse.sendToServer(backlog + "]"));
  ASSERT_TRUE(self.sendToServer(R"([{"channel":"service_request","req_id":"waiting",)"
                                R"("service":"corvane.audio_session.heartbeat","sessionId":"app-receiver-client",)"
                                R"("payload":{"session_code":"AAAAABBBBB"}}])"));

  std::atomic<bool> answered{false};
  ReceiverHooks hooks;
  hooks.handleServiceEvent = [&](const json::Value& event) {
    if (event.value("req_id", "") != "waiting") return false;
    answered = true;
    return true;
  };
  std::unique_lock mergesHeld(statusMutex());
  ReceiverRun run(relayServer.url(), mods, hooks);
  const bool answeredWhileHeld = waitUntil([&] { return answered.load(); }, 60s);
  mergesHeld.unlock();
  EXPECT_TRUE(answeredWhileHeld);

  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(waitUntil([&] {
      auto events = json::decodeRawArray(inbox(i));
      return events && events->size() == static_cast<size_t>(kBacklog);
    }, 60s)) << "mod " << i;
  }
  run.stop();
}

TEST_F(ReceiverLoopTest, StatusFiveHundredWithAValidEnvelopeIsUsed) {
  setReceiveCursor({unixSeconds(), 0});
  LoopbackRelay relayServer({"--hold-seconds", "0.5", "--test-fail-status", "500", "--test-fail-keep-answer",
                            "--test-endpoints", "receive"});
  ASSERT_FALSE(relayServer.url().empty()) << relayServer.output();
  RunFlag running{true};
  RelayClient sender(relayServer.url(), "someone-else", running);
  LogCapture log;
  ReceiverRun run(relayServer.url(), mods);
  ASSERT_TRUE(sender.sendToServer(R"([{"channel":"chat","n":1}])"));
  EXPECT_TRUE(waitUntil([&] { return inbox(1).find("\"n\":1") != std::string::npos; }));
  run.stop();
  EXPECT_TRUE(log.lines().empty()) << log.text();
}

// The end of the run ends a poll the relay holds open within about a second, not when
// the relay lets it go (the process waits for its loops for five seconds at most).
TEST_F(ReceiverLoopTest, GivesUpAHeldPollAsSoonAsTheRunFlagGoesFalse) {
  setReceiveCursor({unixSeconds(), 0});
  LoopbackRelay relayServer({"--hold-seconds", "60"});
  ASSERT_FALSE(relayServer.url().empty()) << relayServer.output();
  LogCapture log;
  ReceiverRun run(relayServer.url(), mods, {}, 90s);
  std::this_thread::sleep_for(1500ms);  // into a held poll
  EXPECT_TRUE(run.stoppedWithin(10s));
  run.stop();
  EXPECT_TRUE(log.lines().empty()) << log.text();
}

// A relay (or anything on the path) that answers with events the process cannot read
// itself holds back nothing else. corvane-relay refuses such payloads, so a bare server
// answers them directly.
TEST_F(ReceiverLoopTest, EventsTheProcessCannotReadHoldBackNoOther) {
  setReceiveCursor({unixSeconds(), 0});
  const std::string envelope = R"({"events":[{"v":-1e999},)" + std::string(50000, '[') + std::string(50000, ']') +
                               R"(,{"channel":"chat","n":3}],"last_event_id":77})";
  RecordingServer hostile(httpResponse("200 OK", envelope));
  LogCapture log;
  ReceiverRun run(hostile.url(), mods);
  ASSERT_TRUE(waitUntil([&] { return inbox(1).find("\"n\":3") != std::string::npos; })) << log.text();
  run.stop();
  EXPECT_EQ(receiveCursor().lastServerEventID, 77);
  EXPECT_TRUE(log.contains("Receiver: Dropped 1 event(s) nested deeper than 64 levels.\n")) << log.text();
  EXPECT_FALSE(log.contains("Failed to parse response")) << log.text();
}

TEST_F(ReceiverLoopTest, AnExceptionWhileDeliveringIsLoggedAndPollingGoesOn) {
  setReceiveCursor({unixSeconds(), 0});
  RecordingServer server(httpResponse("200 OK", R"({"events":[{"channel":"chat","n":4}],"last_event_id":5})"));
  std::atomic<int> calls{0};
  ReceiverHooks hooks;
  hooks.handleServiceEvent = [&](const json::Value&) -> bool {
    if (calls++ == 0) throw std::runtime_error("consumer broke");
    return false;
  };
  LogCapture log;
  ReceiverRun run(server.url(), mods, hooks);
  ASSERT_TRUE(waitUntil([&] { return inbox(0).find("\"n\":4") != std::string::npos; }, 20s)) << log.text();
  run.stop();
  EXPECT_EQ(log.count("Receiver: Unexpected error: consumer broke\n"), 1u) << log.text();
}

}  // namespace
}  // namespace corvane
