// The receive envelope's strict decoding, and one answer's delivery: server clock,
// cursor, the in-process consumers and the merges into every mod's real inbox file.
// The polling loop itself is in receiver_threaded_test.cpp.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "mailbox/mailbox_files.h"
#include "mailbox/receiver.h"
#include "temp_dir.h"
#include "wait.h"

namespace corvane {
namespace {

using testing::readText;
using testing::TempDir;
using testing::waitUntil;

struct EnvelopeCase {
  const char* name;
  std::string body;
  bool ok;
  std::vector<std::string> events{};
  int64_t lastEventID = 0, serverNow = 0, serverNowMs = 0;
};

TEST(ReceiveEnvelope, DecodesStrictly) {
  const EnvelopeCase cases[] = {
      {"full", R"({"events":[{"a" : 1.50}, "x"],"last_event_id":12,"server_now":1700000000,"server_now_ms":1700000000123})",
       true, {R"({"a":1.50})", R"("x")"}, 12, 1700000000, 1700000000123},
      {"keys in any case, unknown keys ignored", R"({"EVENTS":[],"Last_Event_ID":3,"extra":{"x":[1]}})", true, {}, 3},
      {"missing and null fields stay zero", R"({"events":null,"server_now":null})", true},
      {"trailing whitespace", "{\"last_event_id\":1}\n\t ", true, {}, 1},
      {"event spelling kept, compacted with HTML-safe escapes", R"({"events":[{"t":"<a>","n":1e3}]})", true,
       {R"({"t":"\u003ca\u003e","n":1e3})"}},
      {"integer as string", R"({"last_event_id":"12"})", false},
      {"integer with a fraction", R"({"server_now":1.5})", false},
      {"integer with an exponent", R"({"server_now_ms":1e3})", false},
      {"events not an array", R"({"events":{"a":1}})", false},
      {"data after the object", R"({"events":[]} x)", false},
      {"two objects", R"({"events":[]}{"events":[]})", false},
      {"not an object", R"([1,2])", false},
      {"HTML error page", "<html><body><h1>502 Bad Gateway</h1></body></html>", false},
      {"empty body", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto envelope = decodeReceiveEnvelope(c.body);
    ASSERT_EQ(envelope.ok(), c.ok);
    if (!c.ok) {
      EXPECT_FALSE(envelope.error().message.empty());
      continue;
    }
    EXPECT_EQ(envelope->Events, c.events);
    EXPECT_EQ(envelope->LastEventID, c.lastEventID);
    EXPECT_EQ(envelope->ServerNow, c.serverNow);
    EXPECT_EQ(envelope->ServerNowMs, c.serverNowMs);
  }
}

TEST(ReceiveCursorRules, OnlyGrowsAndEachPartMovesOnItsOwn) {
  setReceiveCursor({1000, 5});
  struct Step {
    int64_t serverNow, lastEventID, expectSince, expectSinceId;
  } steps[] = {
      {0, 12, 1000, 12},      // clock unknown: only the id moves
      {1500, 0, 1500, 12},    // no id: only the time moves
      {1400, 11, 1500, 12},   // both smaller: nothing moves
      {1600, 20, 1600, 20},
  };
  InboxDelivery inboxes({}, {});
  for (const auto& step : steps) {
    deliverEnvelope(ReceiveEnvelope{{}, step.lastEventID, step.serverNow, 0}, {}, inboxes);
    EXPECT_EQ(receiveCursor().lastServerPollTime, step.expectSince);
    EXPECT_EQ(receiveCursor().lastServerEventID, step.expectSinceId);
  }
}

class DeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setReceiveCursor({1000, 0});
    for (int i = 0; i < 3; ++i) mods.push_back({"mod" + std::to_string(i), folders[i].path(), folders[i].path()});
  }
  std::string inbox(int i) { return readText(folders[i] / "inbox.json"); }
  // One answer delivered and its events merged.
  void deliver(const ReceiveEnvelope& envelope, const ReceiverHooks& hooks = {}) {
    InboxDelivery inboxes(mods, {});
    deliverEnvelope(envelope, hooks, inboxes);
    inboxes.waitMerged();
  }

  TempDir folders[3];
  std::vector<MonitoredMod> mods;
};

TEST_F(DeliveryTest, ConsumersTakeTheirEventsAndEveryModGetsTheRestInOrder) {
  std::vector<int64_t> clock;
  std::vector<std::string> serviceSeen, sessionSeen;
  ReceiverHooks hooks;
  hooks.updateServerTime = [&](int64_t ms) { clock.push_back(ms); };
  hooks.handleServiceEvent = [&](const json::Value& event) {
    serviceSeen.push_back(event.value("channel", ""));
    return event.value("req_id", "") == "waiting";
  };
  hooks.handleSessionEvent = [&](const json::Value& event) {
    sessionSeen.push_back(event.value("channel", ""));
    return event.value("channel", "") == "audio_session_event";
  };

  ReceiveEnvelope envelope;
  envelope.ServerNow = 2000;
  envelope.ServerNowMs = 2000456;
  envelope.LastEventID = 7;
  envelope.Events = {
      R"({"channel":"chat","bridge_event_id":3,"text":"a\u003cb"})",
      R"({"channel":"service_response","req_id":"waiting","bridge_event_id":4})",
      R"({"channel":"audio_session_event","session_code":"OTHER","bridge_event_id":5})",
      R"({"channel":"service_response","req_id":"late","bridge_event_id":6})",
      R"("just a string")",
      R"({"channel":"chat","bridge_event_id":7,"n":1.0})",
  };
  deliver(envelope, hooks);

  EXPECT_EQ(clock, std::vector<int64_t>{2000456});
  EXPECT_EQ(receiveCursor().lastServerPollTime, 2000);
  EXPECT_EQ(receiveCursor().lastServerEventID, 7);
  // Objects go to the service client first, then to the session manager; strings to neither.
  EXPECT_EQ(serviceSeen, (std::vector<std::string>{"chat", "service_response", "audio_session_event",
                                                   "service_response", "chat"}));
  EXPECT_EQ(sessionSeen, (std::vector<std::string>{"chat", "audio_session_event", "service_response", "chat"}));
  const std::string expected = R"([{"channel":"chat","bridge_event_id":3,"text":"a\u003cb"},)"
                               R"({"channel":"service_response","req_id":"late","bridge_event_id":6},)"
                               R"("just a string",{"channel":"chat","bridge_event_id":7,"n":1.0}])";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(inbox(i), expected) << "mod " << i;
}

TEST_F(DeliveryTest, WithoutHooksNothingIsConsumed) {
  ReceiveEnvelope envelope;
  envelope.Events = {R"({"channel":"audio_session_event","bridge_event_id":1})",
                     R"({"channel":"service_response","bridge_event_id":2})"};
  deliver(envelope);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(inbox(i), "[" + envelope.Events[0] + "," + envelope.Events[1] + "]");
  }
}

TEST_F(DeliveryTest, AllConsumedOrNoEventsTouchesNoInbox) {
  ReceiverHooks hooks;
  hooks.handleSessionEvent = [](const json::Value&) { return true; };
  deliver(ReceiveEnvelope{{R"({"channel":"audio_session_event"})"}, 0, 0, 0}, hooks);
  deliver(ReceiveEnvelope{}, hooks);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(::access((folders[i] / "inbox.json").c_str(), F_OK), -1);
}

TEST_F(DeliveryTest, EventsJoinWhatTheModHasNotReadYet) {
  testing::writeText(folders[0] / "inbox.state.json", R"({"last_processed_event_id":1})");
  testing::writeText(folders[0] / "inbox.json", R"([{"bridge_event_id":1},{"bridge_event_id":2}])");
  deliver(ReceiveEnvelope{{R"({"bridge_event_id":3})"}, 3, 0, 0});
  EXPECT_EQ(inbox(0), R"([{"bridge_event_id":2},{"bridge_event_id":3}])");
  EXPECT_EQ(inbox(1), R"([{"bridge_event_id":3}])");
}

// Events the process cannot read itself: one beyond double range is kept as sent (to the
// readers it is not an object), one nested too deep is dropped with a line; neither holds
// back the others or the cursor, and the inbox text stays valid UTF-8.
TEST_F(DeliveryTest, AnEventTheProcessCannotReadHoldsBackNoOther) {
  std::string deep;
  for (int i = 0; i < 50000; ++i) deep += "[";
  deep += std::string(50000, ']');
  const std::string body = R"({"events":[{"v":1e999},)" + deep +
                           ",{\"channel\":\"chat\",\"bridge_event_id\":9,\"text\":\"caf\xE9\"}],"
                           R"("last_event_id":9,"server_now":3000})";
  auto envelope = decodeReceiveEnvelope(body);
  ASSERT_TRUE(envelope) << envelope.error().message;
  EXPECT_EQ(envelope->droppedTooDeep, 1u);

  std::mutex linesMutex;
  std::vector<std::string> lines;
  setLogObserverForTesting([&](std::string_view line) {
    std::lock_guard lock(linesMutex);
    lines.emplace_back(line.substr(20));
  });
  deliver(*envelope);
  setLogObserverForTesting(nullptr);

  EXPECT_EQ(lines, std::vector<std::string>{"Receiver: Dropped 1 event(s) nested deeper than 64 levels.\n"});
  EXPECT_EQ(receiveCursor().lastServerEventID, 9);
  EXPECT_EQ(receiveCursor().lastServerPollTime, 3000);
  const std::string chat = R"({"channel":"chat","bridge_event_id":9,"text":"caf\ufffd"})";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(inbox(i), R"([{"v":1e999},)" + chat + "]") << "mod " << i;
  // The next merge drops it like any value that is not an object.
  mergeIntoInbox(folders[0].path(), "[]");
  EXPECT_EQ(inbox(0), "[" + chat + "]");
}

// A service answer behind a large backlog in the same answer reaches its waiting call
// while every inbox merge is held up (here the test holds the merges' mutex, as a long
// merge does), and the cursor kept across a restart moves only once the backlog is in
// every inbox: a process killed in between fetches the backlog again.
TEST_F(DeliveryTest, AServiceAnswerDoesNotWaitForTheBacklogsMergeAndTheKeptCursorDoes) {
  constexpr int kBacklog = 5000;
  ReceiveEnvelope envelope;
  envelope.ServerNow = 4000;
  envelope.LastEventID = kBacklog + 1;
  for (int id = 1; id <= kBacklog; ++id) {
    envelope.Events.push_back(R"({"channel":"chat","bridge_event_id":)" + std::to_string(id) + "}");
  }
  envelope.Events.push_back(R"({"channel":"service_response","req_id":"waiting","bridge_event_id":5001})");

  std::atomic<bool> answered{false};
  ReceiverHooks hooks;
  hooks.handleServiceEvent = [&](const json::Value& event) {
    if (event.value("req_id", "") != "waiting") return false;
    answered = true;
    return true;
  };
  std::mutex keptMutex;
  std::vector<ReceiveCursor> kept;
  std::vector<bool> everyInboxHeldTheBacklog;
  auto backlogIn = [&](int i) {
    auto events = json::decodeRawArray(inbox(i));
    return events && events->size() == static_cast<size_t>(kBacklog);
  };
  InboxDelivery inboxes(mods, [&](const ReceiveCursor& cursor) {
    std::lock_guard lock(keptMutex);
    kept.push_back(cursor);
    everyInboxHeldTheBacklog.push_back(backlogIn(0) && backlogIn(1) && backlogIn(2));
  });

  std::unique_lock mergesHeld(statusMutex());
  std::thread receiver([&] { deliverEnvelope(envelope, hooks, inboxes); });
  const bool answeredWhileHeld = waitUntil([&] { return answered.load(); }, std::chrono::seconds(60));
  // The poll cursor moves on once the answer's events are handed over, which follows the
  // consumers; nothing can have been merged or kept yet.
  const bool pollCursorMoved =
      waitUntil([&] { return receiveCursor() == ReceiveCursor{4000, kBacklog + 1}; }, std::chrono::seconds(60));
  {
    std::lock_guard lock(keptMutex);
    EXPECT_TRUE(kept.empty());
  }
  mergesHeld.unlock();
  receiver.join();
  EXPECT_TRUE(answeredWhileHeld);
  EXPECT_TRUE(pollCursorMoved);

  inboxes.waitMerged();
  std::lock_guard lock(keptMutex);
  EXPECT_EQ(kept, (std::vector<ReceiveCursor>{{4000, kBacklog + 1}}));
  EXPECT_EQ(everyInboxHeldTheBacklog, std::vector<bool>{true});
}

// Answers that arrive while a merge runs are merged together, in order, and the kept
// cursor is the one after the last of them.
TEST_F(DeliveryTest, AnswersQueuedBehindAMergeAreMergedTogetherInOrder) {
  std::vector<ReceiveCursor> kept;
  InboxDelivery inboxes(mods, [&](const ReceiveCursor& cursor) { kept.push_back(cursor); });
  {
    std::lock_guard mergesHeld(statusMutex());
    for (int id = 1; id <= 3; ++id) {
      deliverEnvelope(ReceiveEnvelope{{R"({"bridge_event_id":)" + std::to_string(id) + "}"}, id, 5000 + id, 0}, {},
                      inboxes);
    }
  }
  inboxes.waitMerged();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(inbox(i), R"([{"bridge_event_id":1},{"bridge_event_id":2},{"bridge_event_id":3}])");
  }
  ASSERT_FALSE(kept.empty());
  EXPECT_LE(kept.size(), 3u);
  EXPECT_EQ(kept.back(), (ReceiveCursor{5003, 3}));
}

}  // namespace
}  // namespace corvane
