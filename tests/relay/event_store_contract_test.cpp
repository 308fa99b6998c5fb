// What every event store promises the endpoints, run against the in-memory store and the
// Redis store alike; then what only the shared store does (several instances, a server
// that goes away).
#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "await_in.h"
#include "common/json.h"
#include "lib/hiredis/redis_url.h"
#include "redis_process.h"
#include "relay/local_event_store.h"
#include "relay/redis_event_store.h"

namespace corvane::relay {
namespace {

using corvane::testing::awaitIn;
using corvane::testing::MakerNames;
using corvane::testing::RedisProcess;
using corvane::testing::runUntil;
using namespace std::chrono_literals;

// Default memory limits with first id 1. The io_context goes unused because this store needs no
// connection.
struct LocalStoreMaker {
  static constexpr const char* kName = "memory";
  std::unique_ptr<EventStore> make(boost::asio::io_context&) {
    return std::make_unique<LocalEventStore>(MemoryStoreLimits{}, 1);
  }
};

struct RedisStoreMaker {
  static constexpr const char* kName = "redis";
  // One server for the suite, emptied before each test.
  static RedisProcess& redis() {
    // A function-local static, so one server is started by the first Redis test and shared by all
    // later ones.
    static RedisProcess process;  // ended when the test program exits
    return process;
  }
  std::unique_ptr<EventStore> make(boost::asio::io_context& io) {
    // FLUSHALL runs before each test so that ids, usage and counts from earlier tests cannot leak
    // in. UsageCounts relies on this when it expects exactly 4 events.
    redis().command({"FLUSHALL"});
    auto store = std::make_unique<RedisEventStore>(io, *hiredis::parseRedisUrl(redis().url()), RedisStoreLimits{});
    // Wakes are ignored here, because the contract tests only append and read.
    store->start([](const WakeList&) {});
    // Runs the io_context until the store reports connected, for at most runUntil's default of 10
    // seconds. A timeout is reported, but the store is still returned.
    EXPECT_TRUE(runUntil(io, [&] { return store->connected(); }));
    return store;
  }
};

// A typed fixture: each TYPED_TEST runs once per maker in Stores, with a fresh io_context and a
// store made in SetUp.
template <typename Maker>
class EventStoreContract : public ::testing::Test {
 protected:
  void SetUp() override { store = maker.make(io); }

  // Appends through awaitIn and reports a failed Result. On failure it returns an empty vector, so
  // post's at(0) throws instead of reading past the end.
  std::vector<AppendedEvent> append(const std::string& owner, std::vector<NewEvent> events) {
    auto appended = awaitIn(io, store->append(owner, std::move(events)));
    EXPECT_TRUE(appended);
    return appended ? *appended : std::vector<AppendedEvent>{};
  }
  // Posts one plain event (third field false) to recipient, where "" means everyone, and charges
  // it to owner.
  AppendedEvent post(const std::string& recipient, const std::string& text, const std::string& owner = "") {
    return append(owner, {NewEvent{recipient, text, false}}).at(0);
  }
  // Reads for client after cursor with the default BatchLimits. A failed Result is reported and
  // gives an empty batch.
  EventBatch read(const std::string& client, Cursor cursor, BatchLimits limits = {}) {
    auto batch = awaitIn(io, store->readAfter(client, cursor, limits));
    EXPECT_TRUE(batch);
    return batch ? *batch : EventBatch{};
  }
  // Each parse result is dereferenced unchecked, so every stored text must be valid JSON.
  static std::vector<json::Value> parsed(const EventBatch& batch) {
    std::vector<json::Value> out;
    for (const auto& text : batch.events) out.push_back(*json::parse(*text));
    return out;
  }

  Maker maker;
  boost::asio::io_context io;
  std::unique_ptr<EventStore> store;
};

using Stores = ::testing::Types<LocalStoreMaker, RedisStoreMaker>;
TYPED_TEST_SUITE(EventStoreContract, Stores, MakerNames);

TYPED_TEST(EventStoreContract, NumbersStrictlyIncreaseAndTheTextsCarryThem) {
  auto first = this->post("", R"({"n":1})");
  auto more = this->append("a", {NewEvent{"", R"({"n":2})"}, NewEvent{"b", R"({"n":3})"}, NewEvent{"", "7"}});
  ASSERT_EQ(more.size(), 3u);
  // Across the first post and the three-event append, ids must rise strictly and timestamps must
  // never fall, whether the events come from one call or two.
  int64_t previousId = first.id;
  int64_t previousStamp = first.timestamp;
  EXPECT_GT(first.id, 0);
  for (const auto& event : more) {
    EXPECT_GT(event.id, previousId);
    EXPECT_GE(event.timestamp, previousStamp);
    previousId = event.id;
    previousStamp = event.timestamp;
  }
  // Client "b" gets all four events in append order: three broadcasts plus the one addressed to
  // it. Index 2 is therefore {"n":3}, the second event of the append.
  auto events = this->parsed(this->read("b", {}));
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0]["bridge_event_id"], first.id);
  EXPECT_EQ(events[0]["server_timestamp"], first.timestamp);
  EXPECT_EQ(events[2]["n"], 3);
  EXPECT_EQ(events[2]["bridge_event_id"], more[1].id);
  EXPECT_EQ(events[3], 7);  // not an object: relayed as it is
}

TYPED_TEST(EventStoreContract, EachClientGetsEveryonesEventsAndItsOwnInIdOrder) {
  auto all1 = this->post("", R"({"to":"all"})");
  auto forA = this->post("a", R"({"to":"a"})");
  auto forB = this->post("b", R"({"to":"b"})");
  auto all2 = this->post("", R"({"to":"all"})");
  const struct {
    const char* client;
    std::vector<int64_t> ids;
  } cases[] = {{"a", {all1.id, forA.id, all2.id}}, {"b", {all1.id, forB.id, all2.id}}, {"c", {all1.id, all2.id}}};
  for (const auto& c : cases) {
    auto batch = this->read(c.client, {});
    std::vector<int64_t> ids;
    // Collects the relay's ids in delivery order, to compare with the ids each client should see.
    for (const auto& event : this->parsed(batch)) ids.push_back(event["bridge_event_id"].template get<int64_t>());
    EXPECT_EQ(ids, c.ids) << c.client;
    // Read to the end: the client may move past what was meant for others.
    EXPECT_EQ(batch.lastEventId, all2.id) << c.client;
  }
  // Cursor {0, forA.id}: a positive sinceId selects events strictly after it. forB is addressed to
  // "b", so all2 is the only event left for "a".
  auto after = this->read("a", {0, forA.id});
  ASSERT_EQ(after.events.size(), 1u);
  EXPECT_EQ(this->parsed(after)[0]["bridge_event_id"], all2.id);
  // Past the newest id nothing is returned, but lastEventId still repeats the newest id, so the
  // client's cursor stays where it was.
  auto none = this->read("c", {0, all2.id});
  EXPECT_TRUE(none.events.empty());
  EXPECT_EQ(none.lastEventId, all2.id);
}

TYPED_TEST(EventStoreContract, ABatchCutShortEndsAtItsLastEventAndTheRestFollows) {
  std::vector<NewEvent> events;
  // Odd i is addressed to "a" and even i to everyone, so all 25 events are meant for "a" and must
  // come back in order.
  for (int i = 0; i < 25; ++i) events.push_back(NewEvent{i % 2 ? "a" : "", "{\"i\":" + std::to_string(i) + "}"});
  auto ids = this->append("", events);
  std::vector<int64_t> seen;
  Cursor cursor;
  // Ten rounds of at most 10 events are more than enough for 25 events. The loop stops at the
  // first empty batch.
  for (int round = 0; round < 10; ++round) {
    auto batch = this->read("a", cursor, BatchLimits{10});
    for (const auto& event : this->parsed(batch)) seen.push_back(event["bridge_event_id"].template get<int64_t>());
    if (batch.events.empty()) break;
    EXPECT_LE(batch.events.size(), 10u);
    // Moving the cursor to lastEventId must yield each appended id exactly once and in order, as
    // the check against ids below shows.
    cursor.sinceId = batch.lastEventId;
  }
  ASSERT_EQ(seen.size(), 25u);
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], ids[i].id);

  // A byte bound still lets one event through.
  auto one = this->read("a", {}, BatchLimits{100, 5});
  // A 5-byte bound is smaller than any text here ({"i":0} alone is 7 bytes), yet exactly the first
  // event comes back, and lastEventId points at it rather than past it.
  ASSERT_EQ(one.events.size(), 1u);
  EXPECT_EQ(one.lastEventId, ids[0].id);
}

TYPED_TEST(EventStoreContract, ATimestampCursorStartsAtEventsStampedThenOrLater) {
  auto event = this->post("", R"({"x":1})");
  // A since equal to the event's stamp includes it, an hour later excludes it, and a zero cursor
  // reads from the start.
  EXPECT_EQ(this->read("a", {event.timestamp, 0}).events.size(), 1u);
  EXPECT_EQ(this->read("a", {event.timestamp + 3600, 0}).events.size(), 0u);
  EXPECT_EQ(this->read("a", {0, 0}).events.size(), 1u);
}

TYPED_TEST(EventStoreContract, BuiltEventsAreStampedWithSortedKeys) {
  // The third field marks a built event. The expected prefix shows its keys sorted and "<" and ">"
  // escaped, with the stamp keys following in sorted place.
  this->append("", {NewEvent{"", R"({"b":1,"a":"<x>"})", true}});
  std::string text = *this->read("a", {}).events.at(0);
  EXPECT_EQ(text.find(R"({"a":"\u003cx\u003e","b":1,"bridge_event_id":)"), 0u) << text;
}

TYPED_TEST(EventStoreContract, UsageCountsWhatAnOwnersPostsKeep) {
  // The last one is pushed to another client on the owner's behalf: nobody pays for it.
  this->append("a", {NewEvent{"", "1"}, NewEvent{"b", "22"}, NewEvent{"b", "{}", true, false}});
  // Charged to "b": it counts in the store total but not in "a"'s usage.
  this->post("", "3", "b");
  auto usage = awaitIn(this->io, this->store->usageOf("a"));
  ASSERT_TRUE(usage);
  // "a" pays for "1" and "22" only. The built event with its fourth field false is stored but
  // charged to nobody.
  EXPECT_EQ(usage->events, 2u);
  // Only a lower bound: bytes must exceed the 3 bytes of raw text, which leaves room for whatever
  // each store adds per event.
  EXPECT_GT(usage->bytes, 3u);
  auto nobody = awaitIn(this->io, this->store->usageOf("c"));
  ASSERT_TRUE(nobody);
  EXPECT_EQ(nobody->events, 0u);
  auto count = awaitIn(this->io, this->store->eventCount());
  ASSERT_TRUE(count);
  // All four events are stored, the uncharged one included.
  EXPECT_EQ(*count, 4u);
}

// ---- What only the shared store does.

struct RedisPair {
  RedisProcess redis;
  boost::asio::io_context io;
  // Every WakeList each instance receives, in arrival order.
  std::vector<WakeList> wokenA, wokenB;
  std::unique_ptr<RedisEventStore> a, b;

  // Two instances on the same Redis server and the same io_context, so a test can watch one
  // instance's appends reach the other.
  explicit RedisPair(hiredis::ConnectionOptions options = {}) {
    auto address = *hiredis::parseRedisUrl(redis.url());
    a = std::make_unique<RedisEventStore>(io, address, RedisStoreLimits{}, options);
    b = std::make_unique<RedisEventStore>(io, address, RedisStoreLimits{}, options);
    a->start([this](const WakeList& list) { wokenA.push_back(list); });
    b->start([this](const WakeList& list) { wokenB.push_back(list); });
    // Each wakes everyone once its subscription is in place.
    EXPECT_TRUE(runUntil(io, [&] { return a->connected() && b->connected() && wokenA.size() == 1 && wokenB.size() == 1; }));
    // Clearing the startup wakes means each test counts only the wakes its own appends cause.
    wokenA.clear();
    wokenB.clear();
  }
};

TEST(RedisEventStore, AnotherInstanceReadsTheEventsAndIsWokenForTheirRecipients) {
  RedisPair pair;
  auto appended = awaitIn(pair.io, pair.a->append("x", {NewEvent{"c1", R"({"m":1})"}, NewEvent{"c2", R"({"m":2})"}}));
  ASSERT_TRUE(appended);
  // "b" learns of "a"'s append through Redis, as a single WakeList that names both recipients and
  // is not marked everyone.
  ASSERT_TRUE(runUntil(pair.io, [&] { return pair.wokenB.size() == 1; }));
  EXPECT_FALSE(pair.wokenB[0].everyone);
  EXPECT_EQ(pair.wokenB[0].clients, (std::vector<std::string>{"c1", "c2"}));
  // Gives any stray wake 50 ms to arrive before checking that none reached "a".
  corvane::testing::runFor(pair.io, 50ms);
  EXPECT_TRUE(pair.wokenA.empty());  // its own posts wake it directly, not through Redis

  auto batch = awaitIn(pair.io, pair.b->readAfter("c2", {}, {}));
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->events.size(), 1u);
  EXPECT_EQ(*json::parse(*batch->events[0]), (json::Value{{"m", 2}, {"bridge_event_id", (*appended)[1].id},
                                                          {"server_timestamp", (*appended)[1].timestamp}}));
  // A broadcast from "b" reaches "a" as a WakeList with everyone set.
  ASSERT_TRUE(awaitIn(pair.io, pair.b->append("", {NewEvent{"", "1"}})));
  ASSERT_TRUE(runUntil(pair.io, [&] { return pair.wokenA.size() == 1; }));
  EXPECT_TRUE(pair.wokenA[0].everyone);
}

TEST(RedisEventStore, IdsContinueAcrossInstancesAndStayMillisecondsTimesAThousand) {
  RedisPair pair;
  // Copies of one broadcast event, all appended in a single call.
  std::vector<NewEvent> burst(2500, NewEvent{"", "{}"});  // more than a thousand in one millisecond
  auto first = awaitIn(pair.io, pair.a->append("", burst));
  auto second = awaitIn(pair.io, pair.b->append("", {NewEvent{"", "{}"}}));
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  // Within a single append the ids are consecutive integers.
  for (size_t i = 1; i < first->size(); ++i) ASSERT_EQ((*first)[i].id, (*first)[i - 1].id + 1);
  EXPECT_GT((*second)[0].id, first->back().id);
  int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count();
  // Integer division by 1000 recovers a millisecond value. It must lie within 60000 ms of the wall
  // clock even after 2501 ids were taken, more than the thousand one millisecond provides.
  EXPECT_NEAR(static_cast<double>((*second)[0].id / 1000), static_cast<double>(nowMs), 60000.0);
  // Read back in batches: nothing skipped, nothing twice.
  std::set<int64_t> seen;
  Cursor cursor;
  while (true) {
    // Client "z" gets every broadcast, and all 2501 events are broadcasts. The loop follows
    // lastEventId until an empty batch.
    auto batch = awaitIn(pair.io, pair.b->readAfter("z", cursor, BatchLimits{1000}));
    ASSERT_TRUE(batch);
    if (batch->events.empty()) break;
    for (const auto& text : batch->events) seen.insert((*json::parse(*text))["bridge_event_id"].get<int64_t>());
    cursor.sinceId = batch->lastEventId;
  }
  // 2501 distinct ids means every appended event came back.
  EXPECT_EQ(seen.size(), 2501u);
}

TEST(RedisEventStore, ServerGoneFailsCallsAndServiceResumesWhenItIsBack) {
  hiredis::ConnectionOptions options;
  // A 20 ms reconnect delay lets the instances notice the restarted server well within runUntil's
  // limit.
  options.reconnectDelay = 20ms;
  RedisPair pair(options);
  ASSERT_TRUE(awaitIn(pair.io, pair.a->append("", {NewEvent{"", R"({"kept":1})"}})));
  pair.redis.kill();
  ASSERT_TRUE(runUntil(pair.io, [&] { return !pair.a->connected(); }));
  // While the server is down, both append and readAfter fail with "storage unavailable" instead of
  // waiting for it to return.
  auto refused = awaitIn(pair.io, pair.a->append("", {NewEvent{"", "2"}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "storage unavailable");
  auto unread = awaitIn(pair.io, pair.a->readAfter("c", {}, {}));
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().message, "storage unavailable");

  pair.redis.restart();  // the append-only file brings back what was acknowledged
  // Both instances must reconnect on their own, without any call from the test.
  ASSERT_TRUE(runUntil(pair.io, [&] { return pair.a->connected() && pair.b->connected(); }));
  // Back on its subscription, an instance wakes every poll: wakes may have been missed.
  ASSERT_TRUE(runUntil(pair.io, [&] { return !pair.wokenB.empty() && pair.wokenB.back().everyone; }));
  auto batch = awaitIn(pair.io, pair.b->readAfter("c", {}, {}));
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->events.size(), 1u);
  // The event acknowledged before the kill is read back through the other instance after the
  // restart.
  EXPECT_EQ((*json::parse(*batch->events[0]))["kept"], 1);
}

}  // namespace
}  // namespace corvane::relay
