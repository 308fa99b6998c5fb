// Receive polls against the real relay: cursors, batch bounds, held polls and their
// wake-up, and expiry of old events.
#include <gtest/gtest.h>

#include "relay_http.h"
#include "relay_process.h"
#include "wait.h"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

std::string chat(int n) { return R"({"channel":"chat","n":)" + std::to_string(n) + "}"; }

std::vector<int> numbersOf(const Envelope& envelope) {
  std::vector<int> out;
  for (const auto& event : envelope.events) out.push_back(event.value("n", -1));
  return out;
}

TEST(RelayPoll, CursorsAndBatchBoundsNeverSkipAnEvent) {
  RelayProcess relay({"--hold-seconds", "0", "--max-batch", "2"});
  RelayClient alice(relay.baseUrl(), "alice");
  RelayClient bob(relay.baseUrl(), "bob");
  ASSERT_EQ(alice.send("[" + chat(1) + "," + chat(2) + "]").status, 200);
  // A service answer for alice lies between bob's events.
  ASSERT_EQ(alice.send(R"([{"channel":"service_request","req_id":"r","service":"none"}])").status, 200);
  ASSERT_EQ(alice.send("[" + chat(3) + "," + chat(4) + "," + chat(5) + "]").status, 200);

  // Paging with last_event_id: bounded batches, every event once, in order.
  std::vector<int> received;
  int64_t cursor = 0;
  for (int poll = 0; poll < 10; ++poll) {
    auto envelope = envelopeOf(bob.receive(0, cursor));
    ASSERT_LE(envelope.events.size(), 2u);
    if (!envelope.events.empty()) {
      // A full batch hands back the id of its last event.
      EXPECT_EQ(envelope.lastEventId, envelope.events.back()["bridge_event_id"].get<int64_t>());
    }
    auto numbers = numbersOf(envelope);
    received.insert(received.end(), numbers.begin(), numbers.end());
    cursor = std::max(cursor, envelope.lastEventId);
    if (envelope.events.empty()) break;
  }
  EXPECT_EQ(received, (std::vector<int>{1, 2, 3, 4, 5}));

  // Alice sees the service answer where it was made.
  auto first = envelopeOf(alice.receive(0, 0));
  auto second = envelopeOf(alice.receive(0, first.lastEventId));
  EXPECT_EQ(numbersOf(first), (std::vector<int>{1, 2}));
  ASSERT_EQ(second.events.size(), 2u);
  EXPECT_EQ(second.events[0]["channel"], "service_response");
  EXPECT_EQ(second.events[1]["n"], 3);
}

TEST(RelayPoll, SinceSelectsByServerTimestampWhenThereIsNoId) {
  RelayProcess relay({"--hold-seconds", "0"});
  RelayClient alice(relay.baseUrl(), "alice");
  ASSERT_EQ(alice.send("[" + chat(1) + "]").status, 200);
  auto all = envelopeOf(alice.receive(0, 0));
  ASSERT_EQ(all.events.size(), 1u);
  int64_t stamped = all.events[0]["server_timestamp"].get<int64_t>();
  EXPECT_EQ(numbersOf(envelopeOf(alice.receive(stamped, 0))), std::vector<int>{1});
  EXPECT_EQ(numbersOf(envelopeOf(alice.receive(stamped, -1))), std::vector<int>{1});
  auto future = envelopeOf(alice.receive(stamped + 1, 0));
  EXPECT_TRUE(future.events.empty());
  // Nothing was there for this client: it may move to the newest id.
  EXPECT_EQ(future.lastEventId, all.lastEventId);
  EXPECT_EQ(alice.get("/trailmakers/corvane/receive.php?since=abc").status, 400);
  EXPECT_EQ(alice.get("/trailmakers/corvane/receive.php?since_id=1.5").json(),
            (json::Value{{"error", "invalid since_id"}}));
}

TEST(RelayPoll, AHeldPollIsAnsweredAtOnceByAPost) {
  RelayProcess relay({"--hold-seconds", "25"});
  RelayClient alice(relay.baseUrl(), "alice");
  ASSERT_EQ(alice.send("[" + chat(0) + "]").status, 200);
  auto start = envelopeOf(alice.receive(0, 0));  // answered at once: there is an event
  EXPECT_EQ(numbersOf(start), std::vector<int>{0});

  auto heldStart = std::chrono::steady_clock::now();
  PendingPoll bobPoll(relay.baseUrl(), "bob", 0, start.lastEventId);
  PendingPoll carolPoll(relay.baseUrl(), "carol", 0, start.lastEventId);
  EXPECT_FALSE(bobPoll.waitDone(300ms));  // held: there is nothing yet
  ASSERT_EQ(alice.send("[" + chat(7) + "]").status, 200);
  ASSERT_TRUE(bobPoll.waitDone(20s));
  ASSERT_TRUE(carolPoll.waitDone(20s));
  // Well before the hold time: the post woke them.
  EXPECT_LT(std::chrono::steady_clock::now() - heldStart, 15s);
  for (auto* poll : {&bobPoll, &carolPoll}) {
    auto envelope = envelopeOf(poll->result());
    EXPECT_EQ(numbersOf(envelope), std::vector<int>{7});
    EXPECT_EQ(envelope.lastEventId, envelope.events[0]["bridge_event_id"].get<int64_t>());
  }
}

TEST(RelayPoll, AServiceAnswerWakesOnlyItsCaller) {
  RelayProcess relay({"--hold-seconds", "25"});
  RelayClient alice(relay.baseUrl(), "alice");
  ASSERT_EQ(alice.send("[" + chat(0) + "]").status, 200);
  int64_t newest = envelopeOf(alice.receive(0, 0)).lastEventId;
  PendingPoll alicePoll(relay.baseUrl(), "alice", 0, newest);
  PendingPoll bobPoll(relay.baseUrl(), "bob", 0, newest);
  EXPECT_FALSE(alicePoll.waitDone(200ms));
  ASSERT_EQ(alice.send(R"([{"channel":"service_request","req_id":"q1","service":"x.y"}])").status, 200);
  ASSERT_TRUE(alicePoll.waitDone(20s));
  auto envelope = envelopeOf(alicePoll.result());
  ASSERT_EQ(envelope.events.size(), 1u);
  EXPECT_EQ(envelope.events[0]["req_id"], "q1");
  EXPECT_FALSE(bobPoll.waitDone(300ms));  // still held: nothing was meant for bob
}

TEST(RelayPoll, AnExpiredHoldAnswersWithNoEventsAndTheNewestId) {
  RelayProcess relay({"--hold-seconds", "0.3"});
  RelayClient alice(relay.baseUrl(), "alice");
  RelayClient bob(relay.baseUrl(), "bob");
  ASSERT_EQ(alice.send(R"([{"channel":"service_request","req_id":"q","service":"x"}])").status, 200);
  int64_t answerId = envelopeOf(alice.receive(0, 0)).events.at(0)["bridge_event_id"].get<int64_t>();
  // Bob has nothing: the poll is held, then answered empty with an id past alice's answer.
  auto start = std::chrono::steady_clock::now();
  auto envelope = envelopeOf(bob.receive(0, 0));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  EXPECT_TRUE(envelope.events.empty());
  EXPECT_EQ(envelope.lastEventId, answerId);
  EXPECT_GT(envelope.serverNowMs, 0);
}

TEST(RelayPoll, OldEventsExpireByCount) {
  // Each client may keep up to the whole count; together they go beyond it.
  RelayProcess relay({"--hold-seconds", "0", "--max-events", "3"});
  RelayClient alice(relay.baseUrl(), "alice");
  RelayClient bob(relay.baseUrl(), "bob");
  ASSERT_EQ(alice.send("[" + chat(1) + "," + chat(2) + "]").status, 200);
  ASSERT_EQ(bob.send("[" + chat(3) + "," + chat(4) + "," + chat(5) + "]").status, 200);
  EXPECT_EQ(numbersOf(envelopeOf(alice.receive(0, 0))), (std::vector<int>{3, 4, 5}));
}

TEST(RelayPoll, OldEventsExpireByAge) {
  RelayProcess relay({"--hold-seconds", "0", "--retention-seconds", "0.5"});
  RelayClient alice(relay.baseUrl(), "alice");
  ASSERT_EQ(alice.send("[" + chat(1) + "]").status, 200);
  auto kept = envelopeOf(alice.receive(0, 0));
  EXPECT_EQ(numbersOf(kept), std::vector<int>{1});
  EXPECT_TRUE(waitUntil([&] { return envelopeOf(alice.receive(0, 0)).events.empty(); }, 20s, 50ms));
  ASSERT_EQ(alice.send("[" + chat(2) + "]").status, 200);
  auto fresh = envelopeOf(alice.receive(0, 0));
  EXPECT_EQ(numbersOf(fresh), std::vector<int>{2});
  EXPECT_GT(fresh.lastEventId, kept.lastEventId);
}

}  // namespace
}  // namespace corvane::testing
