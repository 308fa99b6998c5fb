// What one client may take of the relay: a share of the stored events (bytes and
// count), a post rate, and poll answers bounded in bytes so any client can fetch them.
#include <gtest/gtest.h>

#include "relay_http.h"
#include "relay_process.h"

namespace corvane::testing {
namespace {

// Builds one chat event whose text is textBytes 'x' characters, so a test can size stored events;
// e.g. n=3, textBytes=2 gives {"channel":"chat","n":3,"text":"xx"}.
std::string chatWithText(int n, size_t textBytes) {
  return R"({"channel":"chat","n":)" + std::to_string(n) + R"(,"text":")" + std::string(textBytes, 'x') + "\"}";
}

// Builds a JSON array of count chats numbered first to first+count-1, each with empty text; the
// comma goes before every element but the first, so manyChats(5,2) holds n 5 then 6.
std::string manyChats(int first, int count) {
  std::string payload = "[";
  for (int i = 0; i < count; ++i) payload += (i ? "," : "") + chatWithText(first + i, 0);
  return payload + "]";
}

// Every event `client` can page through from the start, with each answer's body size.
struct Paged {
  std::vector<json::Value> events;
  std::vector<size_t> answerBytes;
  std::vector<size_t> answerEvents;
};

// Pages from cursor 0, moving to each answer's lastEventId and stopping at the first empty answer;
// the 1000-poll cap ends the loop if answers never run out.
Paged pageThrough(RelayClient& client) {
  Paged paged;
  int64_t cursor = 0;
  for (int poll = 0; poll < 1000; ++poll) {
    auto result = client.receive(0, cursor);
    auto envelope = envelopeOf(result);
    // The relays are started with --hold-seconds 0, so an empty poll returns at once instead of
    // being held.
    if (envelope.events.empty()) break;
    // The whole response body is measured, envelope included, which is what the 4096-byte and 8
    // MiB checks compare against.
    paged.answerBytes.push_back(result.body.size());
    paged.answerEvents.push_back(envelope.events.size());
    // The cursor handed back is the last event carried, so nothing is skipped.
    EXPECT_EQ(envelope.lastEventId, envelope.events.back()["bridge_event_id"].get<int64_t>());
    paged.events.insert(paged.events.end(), envelope.events.begin(), envelope.events.end());
    cursor = envelope.lastEventId;
  }
  return paged;
}

// An event without "n" shows up as -1.
std::vector<int> numbersOf(const std::vector<json::Value>& events) {
  std::vector<int> out;
  for (const auto& event : events) out.push_back(event.value("n", -1));
  return out;
}

// A share of 100000 bytes with posts of about 30000 bytes each: three fit and the fourth would go
// past the share, so it gets a 429 JSON error. Bob's post counts against his own share, and carol,
// who posted nothing, pages through 0, 1, 2 and then bob's 100.
TEST(RelayStoreBounds, AClientsShareOfBytesIsRefusedBeyondWith429) {
  RelayProcess relay({"--hold-seconds", "0", "--client-share-bytes", "100000"});
  RelayClient alice(relay.baseUrl(), "alice");
  RelayClient bob(relay.baseUrl(), "bob");
  int accepted = 0;
  // If all ten posts were accepted, this stays default-constructed and the 429 expectation fails.
  HttpResult refused;
  for (int n = 0; n < 10; ++n) {
    auto result = alice.send("[" + chatWithText(n, 30000) + "]");
    if (result.status != 200) {
      refused = result;
      break;
    }
    ++accepted;
  }
  EXPECT_EQ(accepted, 3);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.contentType, "application/json");
  auto error = refused.json();
  ASSERT_TRUE(error && error->contains("error")) << refused.body;
  // Others are not refused for it.
  EXPECT_EQ(bob.send("[" + chatWithText(100, 30000) + "]").status, 200);
  RelayClient carol(relay.baseUrl(), "carol");
  EXPECT_EQ(numbersOf(pageThrough(carol).events), (std::vector<int>{0, 1, 2, 100}));
}

// Ten posts of 300000 bytes each, each from its own client, exceed a 1000000-byte store. The
// events kept, measured as re-dumped JSON, must fit the budget, and the last one must be the
// newest post, n=9.
TEST(RelayStoreBounds, StoredEventsStayWithinTheByteBudget) {
  RelayProcess relay({"--hold-seconds", "0", "--max-store-bytes", "1000000"});
  for (int client = 0; client < 10; ++client) {
    RelayClient poster(relay.baseUrl(), "poster-" + std::to_string(client));
    ASSERT_EQ(poster.send("[" + chatWithText(client, 300000) + "]").status, 200);
  }
  RelayClient reader(relay.baseUrl(), "reader");
  auto paged = pageThrough(reader);
  size_t kept = 0;
  for (const auto& event : paged.events) kept += event.dump().size();
  EXPECT_LE(kept, 1000000u);
  ASSERT_FALSE(paged.events.empty());
  EXPECT_EQ(paged.events.back()["n"], 9);  // the oldest made way for the newest
}

// With max-events 10, a post of 100 must be refused whole rather than accepted and partly evicted.
// A post of exactly 10 is accepted, and bob then finds only those ten, so nothing of the refused
// post was kept.
TEST(RelayStoreBounds, NeverAnswersAcceptedForMessagesItWouldDrop) {
  RelayProcess relay({"--hold-seconds", "0", "--max-events", "10"});
  RelayClient alice(relay.baseUrl(), "alice");
  auto tooMany = alice.send(manyChats(0, 100));
  EXPECT_NE(tooMany.status, 200) << tooMany.body;
  EXPECT_TRUE(tooMany.json() && tooMany.json()->contains("error")) << tooMany.body;
  auto fits = alice.send(manyChats(1000, 10));
  EXPECT_EQ(fits.status, 200);
  EXPECT_EQ(fits.json().value_or(json::Value{})["accepted"], 10);
  RelayClient bob(relay.baseUrl(), "bob");
  EXPECT_EQ(pageThrough(bob).events.size(), 10u);
}

// Under the default limits, alice posts 20 batches of 600 events. Some must be refused with 429,
// and bob's earlier event n=-7 must still come first for carol, so the flood did not evict it.
TEST(RelayStoreBounds, AFloodIsRefusedInsteadOfEvictingOthersEvents) {
  RelayProcess relay({"--hold-seconds", "0"});  // the default limits
  RelayClient bob(relay.baseUrl(), "bob");
  ASSERT_EQ(bob.send(R"([{"channel":"chat","n":-7}])").status, 200);
  RelayClient alice(relay.baseUrl(), "alice");
  int refused = 0;
  for (int post = 0; post < 20; ++post) {
    auto result = alice.send(manyChats(post * 600, 600));  // 12 000 events in all
    if (result.status == 429) ++refused;
  }
  EXPECT_GT(refused, 0);
  RelayClient carol(relay.baseUrl(), "carol");
  auto numbers = numbersOf(pageThrough(carol).events);
  ASSERT_FALSE(numbers.empty());
  EXPECT_EQ(numbers.front(), -7);  // bob's event is still there for carol
}

// A rate of 0.2 per second is one post every five seconds. Alice's second post, sent right after
// her first, is refused with a positive retry_after_seconds, while bob's first post is taken. Bob
// pages 1 and 3 because alice's refused 2 was never stored.
TEST(RelayStoreBounds, PostsBeyondAClientsRateAreRefused) {
  RelayProcess relay({"--hold-seconds", "0", "--client-posts-per-second", "0.2"});
  RelayClient alice(relay.baseUrl(), "alice");
  RelayClient bob(relay.baseUrl(), "bob");
  EXPECT_EQ(alice.send(manyChats(1, 1)).status, 200);
  auto limited = alice.send(manyChats(2, 1));
  EXPECT_EQ(limited.status, 429);
  auto body = limited.json().value_or(json::Value::object());
  EXPECT_EQ(body.value("error", ""), "Rate limit exceeded");
  EXPECT_GT(body.value("retry_after_seconds", 0.0), 0.0);
  EXPECT_EQ(bob.send(manyChats(3, 1)).status, 200);  // each client has its own rate
  EXPECT_EQ(numbersOf(pageThrough(bob).events), (std::vector<int>{1, 3}));
}

// Events 0 to 9 are about 1 KB each, so at most about three share a 4096-byte answer and they need
// at least four answers. Event 10, about 6 KB, can only travel alone, and 11 and 12 follow it, so
// there are more than four answers. Only answers with more than one event are held to the byte
// limit.
TEST(RelayStoreBounds, PollAnswersAreBoundedInBytesYetCarryAtLeastOneEvent) {
  RelayProcess relay({"--hold-seconds", "0", "--max-answer-bytes", "4096"});
  RelayClient alice(relay.baseUrl(), "alice");
  std::string payload = "[";
  for (int n = 0; n < 10; ++n) payload += chatWithText(n, 1000) + ",";
  payload += chatWithText(10, 6000) + "," + chatWithText(11, 10) + "," + chatWithText(12, 10) + "]";
  ASSERT_EQ(alice.send(payload).status, 200);
  RelayClient bob(relay.baseUrl(), "bob");
  auto paged = pageThrough(bob);
  EXPECT_EQ(numbersOf(paged.events), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  for (size_t i = 0; i < paged.answerBytes.size(); ++i) {
    if (paged.answerEvents[i] > 1) {
      EXPECT_LE(paged.answerBytes[i], 4096u) << "answer " << i;
    }
  }
  EXPECT_GT(paged.answerBytes.size(), 4u);
}

// Ten events of about 1 MB each must all arrive under the default limits, with every answer body
// at most 8 MiB (8388608 bytes).
TEST(RelayStoreBounds, AnAnswerHoldsAtMostEightMebibytesByDefault) {
  RelayProcess relay({"--hold-seconds", "0"});
  RelayClient alice(relay.baseUrl(), "alice");
  for (int n = 0; n < 10; ++n) ASSERT_EQ(alice.send("[" + chatWithText(n, 1000000) + "]").status, 200);
  RelayClient bob(relay.baseUrl(), "bob");
  auto paged = pageThrough(bob);
  EXPECT_EQ(paged.events.size(), 10u);
  ASSERT_FALSE(paged.answerBytes.empty());
  for (size_t bytes : paged.answerBytes) EXPECT_LE(bytes, 8u * 1024 * 1024);
}

}  // namespace
}  // namespace corvane::testing
