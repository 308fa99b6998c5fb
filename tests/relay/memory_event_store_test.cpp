// The in-memory store: numbering, cursors, per-client delivery, batch bounds, expiry.
#include "relay/memory_event_store.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace corvane::relay {
namespace {

using namespace std::chrono_literals;

// A store on clocks the test moves by hand.
struct StoreFixture {
  // The store reads both clocks through lambdas capturing this, so a test moves time by assigning
  // these fields. Steady time drives expiry, and wall time drives the stamps.
  std::chrono::steady_clock::time_point steadyNow{};
  int64_t wallNow = 1000;
  MemoryEventStore store;

  // Members are built in declaration order, so steadyNow and wallNow exist before store is
  // constructed with lambdas that read them.
  explicit StoreFixture(MemoryStoreLimits limits = {}, int64_t firstId = 1)
      : store(limits, firstId, StoreClocks{[this] { return steadyNow; }, [this] { return wallNow; }}) {}

  /// Appends an event whose text is its recipient and number, e.g. "b#3".
  AppendedEvent add(const std::string& recipient = "") {
    // The renderer gets the assigned id, so each text shows its number: on a fresh store, a third
    // event addressed to "b" reads "b#3".
    return store.append(recipient, [&](int64_t id, int64_t) { return recipient + "#" + std::to_string(id); });
  }

  std::vector<std::string> texts(const EventBatch& batch) {
    std::vector<std::string> out;
    for (const auto& text : batch.events) out.push_back(*text);
    return out;
  }
};

TEST(MemoryEventStore, NumbersFromTheFirstIdAndNeverStampsBackwards) {
  StoreFixture f({}, 500);
  auto first = f.add();
  // The wall clock moves back to 990, yet the second stamp stays 1000 because stamps never
  // decrease. At 1005 the third stamp moves forward again.
  f.wallNow = 990;  // the wall clock steps back
  auto second = f.add();
  f.wallNow = 1005;
  auto third = f.add();
  EXPECT_EQ(first.id, 500);
  EXPECT_EQ(second.id, 501);
  EXPECT_EQ(third.id, 502);
  EXPECT_EQ(first.timestamp, 1000);
  EXPECT_EQ(second.timestamp, 1000);
  EXPECT_EQ(third.timestamp, 1005);
}

TEST(MemoryEventStore, RendersOnceWithTheAssignedNumbers) {
  StoreFixture f;
  int renders = 0;
  f.store.append("", [&](int64_t id, int64_t ts) {
    ++renders;
    return std::to_string(id) + "@" + std::to_string(ts);
  });
  // The renderer runs exactly once, with id 1 and wall time 1000.
  EXPECT_EQ(renders, 1);
  EXPECT_EQ(f.texts(f.store.readAfter("a", {}, 10)), std::vector<std::string>{"1@1000"});
}

TEST(MemoryEventStore, CursorSelectsByIdWhenPositiveElseByTimestamp) {
  StoreFixture f;
  f.add();  // 1 @1000
  f.wallNow = 1010;
  f.add();  // 2 @1010
  f.add();  // 3 @1010
  f.wallNow = 1020;
  f.add();  // 4 @1020
  const struct {
    Cursor cursor;
    std::vector<std::string> expected;
  } cases[] = {
      {{0, 0}, {"#1", "#2", "#3", "#4"}},
      {{1010, 0}, {"#2", "#3", "#4"}},      // stamped at or after "since"
      {{1011, 0}, {"#4"}},
      {{2000, 0}, {}},
      {{1010, -3}, {"#2", "#3", "#4"}},     // a negative id is no id
      {{0, 2}, {"#3", "#4"}},               // strictly after "since_id"
      {{5000, 2}, {"#3", "#4"}},            // the id wins over "since"
      {{0, 4}, {}},
      {{0, 99}, {}},
  };
  // A positive sinceId selects events strictly after it and ignores since. Otherwise since selects
  // every event stamped at or after it.
  for (const auto& c : cases) {
    auto batch = f.store.readAfter("a", c.cursor, 100);
    EXPECT_EQ(f.texts(batch), c.expected) << c.cursor.since << "/" << c.cursor.sinceId;
    // Every event reaches "a" and 100 leaves room for all of them, so lastEventId is the newest,
    // 4, even when nothing matches.
    EXPECT_EQ(batch.lastEventId, 4);
  }
}

TEST(MemoryEventStore, AddressedEventsReachOnlyTheirClient) {
  StoreFixture f;
  f.add();
  f.add("b");
  f.add("a");
  f.add();
  // Ids 2 and 3 are addressed to "b" and "a", so "c" receives only the two broadcasts.
  EXPECT_EQ(f.texts(f.store.readAfter("a", {}, 10)), (std::vector<std::string>{"#1", "a#3", "#4"}));
  EXPECT_EQ(f.texts(f.store.readAfter("b", {}, 10)), (std::vector<std::string>{"#1", "b#2", "#4"}));
  EXPECT_EQ(f.texts(f.store.readAfter("c", {}, 10)), (std::vector<std::string>{"#1", "#4"}));
}

TEST(MemoryEventStore, LastEventIdNeverPassesAnUndeliveredEvent) {
  StoreFixture f;
  f.add();     // 1
  f.add("b");  // 2
  f.add();     // 3
  f.add("b");  // 4
  f.add("b");  // 5
  // A full batch stops at its last event, even though others follow.
  auto cut = f.store.readAfter("a", {}, 1);
  EXPECT_EQ(f.texts(cut), std::vector<std::string>{"#1"});
  EXPECT_EQ(cut.lastEventId, 1);
  // Everything for "a" fits: it may move past the events addressed to "b".
  auto rest = f.store.readAfter("a", {0, 1}, 2);
  EXPECT_EQ(f.texts(rest), std::vector<std::string>{"#3"});
  // With room for 2, "a" gets only #3. Its cursor may still move to 5, because 4 and 5 belong to
  // "b".
  EXPECT_EQ(rest.lastEventId, 5);
  // Nothing for "a" at all: the newest id.
  auto none = f.store.readAfter("a", {0, 3}, 2);
  EXPECT_TRUE(none.events.empty());
  EXPECT_EQ(none.lastEventId, 5);
}

TEST(MemoryEventStore, PagingByLastEventIdDeliversEveryEventOnceInOrder) {
  // A fixed seed keeps the random sequence, and so any failure, reproducible.
  std::mt19937 random(20240601);
  const std::vector<std::string> clients = {"a", "b", "c"};
  for (int round = 0; round < 20; ++round) {
    // One hour and 100000 events, so nothing expires during a round.
    StoreFixture f({std::chrono::hours(1), 100000});
    std::map<std::string, std::vector<std::string>> expected;
    for (int i = 0; i < 200; ++i) {
      // Picks 0 to 2 address one client, and 3 or 4 are broadcasts.
      int pick = static_cast<int>(random() % 5);
      std::string recipient = pick < 3 ? clients[pick] : "";
      auto appended = f.add(recipient);
      std::string text = recipient + "#" + std::to_string(appended.id);
      for (const auto& client : clients) {
        if (recipient.empty() || recipient == client) expected[client].push_back(text);
      }
    }
    for (const auto& client : clients) {
      // A batch size from 1 to 7, chosen anew for each client.
      size_t maxBatch = 1 + random() % 7;
      std::vector<std::string> received;
      Cursor cursor;
      for (int poll = 0; poll < 1000; ++poll) {
        auto batch = f.store.readAfter(client, cursor, maxBatch);
        ASSERT_LE(batch.events.size(), maxBatch);
        for (const auto& text : batch.events) received.push_back(*text);
        // std::max keeps the cursor from ever moving back.
        cursor.sinceId = std::max(cursor.sinceId, batch.lastEventId);
        if (batch.events.empty()) break;
      }
      EXPECT_EQ(received, expected[client]) << "client " << client << " batch " << maxBatch;
    }
  }
}

TEST(MemoryEventStore, ExpiresTheOldestBeyondTheCount) {
  // A limit of 3 events: five appends keep the newest three.
  StoreFixture f({std::chrono::hours(1), 3});
  for (int i = 0; i < 5; ++i) f.add();
  EXPECT_EQ(f.store.size(), 3u);
  auto batch = f.store.readAfter("a", {}, 10);
  EXPECT_EQ(f.texts(batch), (std::vector<std::string>{"#3", "#4", "#5"}));
  // lastEventId still reports the newest id, 5.
  EXPECT_EQ(batch.lastEventId, 5);
}

TEST(MemoryEventStore, ExpiresByAgeAndKeepsCountingAfterwards) {
  // Events older than 10 seconds expire, with room for 100.
  StoreFixture f({10s, 100});
  f.add();
  f.steadyNow += 6s;
  f.add();
  f.steadyNow += 5s;  // the first is 11 s old now
  // At this sweep the first event is 11 s old and goes; the second is 5 s old and stays.
  f.store.expire();
  EXPECT_EQ(f.store.size(), 1u);
  f.steadyNow += 6s;  // the second too; a read drops it without an explicit sweep
  auto batch = f.store.readAfter("a", {}, 10);
  EXPECT_TRUE(batch.events.empty());
  EXPECT_EQ(batch.lastEventId, 2);  // ids are not reused once their events are gone
  EXPECT_EQ(f.add().id, 3);
}

TEST(MemoryEventStore, CountsEachOwnersEventsAndBytesUntilTheyGo) {
  StoreFixture f({10s, 100});
  // text(size) returns a renderer giving size copies of 'x', whatever the id.
  auto text = [](size_t size) { return [size](int64_t, int64_t) { return std::string(size, 'x'); }; };
  f.store.append("", "alice", text(100));
  f.store.append("bob", "alice", text(50));
  f.store.append("", "bob", text(10));
  // An empty owner counts toward the store's bytes but is charged to nobody.
  f.store.append("", "", text(10));  // charged to nobody
  auto alice = f.store.usageOf("alice");
  EXPECT_EQ(alice.events, 2u);
  // Each event costs its text plus recipient and owner name lengths plus kEntryOverhead: 100 + 50
  // texts, "bob" is 3, and "alice" 5 twice.
  EXPECT_EQ(alice.bytes, 150 + 3 + 2 * 5 + 2 * MemoryEventStore::kEntryOverhead);
  EXPECT_EQ(f.store.usageOf("bob").events, 1u);
  EXPECT_EQ(f.store.usageOf("carol").events, 0u);
  f.steadyNow += 11s;
  f.store.expire();
  // Once both expire, the owner's usage and the store total both fall to 0.
  EXPECT_EQ(f.store.usageOf("alice").bytes, 0u);
  EXPECT_EQ(f.store.bytes(), 0u);
}

TEST(MemoryEventStore, ExpiresTheOldestBeyondTheByteBudget) {
  // Each text is 1000 bytes while ids stay one digit, with owner "a" and no recipient.
  const size_t eventCost = 1000 + 1 + MemoryEventStore::kEntryOverhead;  // text, owner "a", entry
  StoreFixture f({std::chrono::hours(1), 100, 3 * eventCost});
  for (int i = 0; i < 5; ++i) {
    f.store.append("", "a", [&](int64_t id, int64_t) { return std::to_string(id) + std::string(999, ' '); });
  }
  // The budget holds three events, so the oldest two are dropped.
  EXPECT_EQ(f.store.size(), 3u);
  EXPECT_EQ(f.store.bytes(), 3 * eventCost);
  EXPECT_EQ(f.store.usageOf("a").events, 3u);
}

TEST(MemoryEventStore, BatchesAreBoundedInBytesButNeverEmpty) {
  StoreFixture f;
  for (size_t size : {10, 10, 10, 50, 5}) {
    f.store.append("", [size](int64_t, int64_t) { return std::string(size, 'x'); });
  }
  // Every event after the first counts one extra byte toward maxBytes.
  auto sizes = [&](const Cursor& cursor, size_t maxBytes) {
    auto batch = f.store.readAfter("a", cursor, BatchLimits{100, maxBytes});
    std::vector<size_t> out;
    for (const auto& text : batch.events) out.push_back(text->size());
    return std::pair(out, batch.lastEventId);
  };
  EXPECT_EQ(sizes({}, 32), std::pair(std::vector<size_t>{10, 10, 10}, int64_t{3}));  // 10+1+10+1+10
  // 31 is one short of the 32 the third event needs, so the batch stops at two.
  EXPECT_EQ(sizes({}, 31), std::pair(std::vector<size_t>{10, 10}, int64_t{2}));
  EXPECT_EQ(sizes({0, 3}, 20), std::pair(std::vector<size_t>{50}, int64_t{4}));       // alone, though too big
  // Reading after 4 returns the last 5-byte event, and lastEventId ends at 5.
  EXPECT_EQ(sizes({0, 4}, 20), std::pair(std::vector<size_t>{5}, int64_t{5}));
}

}  // namespace
}  // namespace corvane::relay
