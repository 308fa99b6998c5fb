// What every session store promises the session services, run against the in-memory
// store and the Redis store alike; then what only the shared store does (a server that
// goes away and comes back with what it had). Times start at the real clock: Redis
// expires its keys by it.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "await_in.h"
#include "common/clock.h"
#include "lib/hiredis/redis_url.h"
#include "redis_process.h"
#include "relay/memory_session_store.h"
#include "relay/redis_session_store.h"

namespace corvane::relay {
namespace {

using corvane::testing::awaitIn;
using corvane::testing::MakerNames;
using corvane::testing::RedisProcess;
using corvane::testing::runUntil;
using namespace std::chrono_literals;

constexpr int64_t kSecond = 1000;

struct MemoryStoreMaker {
  static constexpr const char* kName = "memory";
  std::shared_ptr<MemorySessionStore> shared = std::make_shared<MemorySessionStore>();
  /// Every instance of the relay would share this one store.
  std::shared_ptr<SessionStore> make(boost::asio::io_context&, const SessionWindows&) { return shared; }
  void reset() {}
};

struct RedisStoreMaker {
  static constexpr const char* kName = "redis";
  // One server for the suite, emptied before each test.
  static RedisProcess& redis() {
    static RedisProcess process;  // ended when the test program exits
    return process;
  }
  /// A store of its own on the same server, as another relay instance has.
  std::shared_ptr<SessionStore> make(boost::asio::io_context& io, const SessionWindows& windows) {
    auto store = std::make_shared<RedisSessionStore>(io, *hiredis::parseRedisUrl(redis().url()), windows);
    store->start();
    EXPECT_TRUE(runUntil(io, [&] { return store->connected(); }));
    return store;
  }
  void reset() { redis().command({"FLUSHALL"}); }
};

template <typename Maker>
class SessionStoreContract : public ::testing::Test {
 protected:
  void SetUp() override {
    maker.reset();
    store = maker.make(io, windows);
  }

  template <typename T>
  T ok(boost::asio::awaitable<Result<T>> task) {
    return corvane::testing::awaitOk(io, std::move(task));
  }
  SessionRecord record(std::string code, std::string host, int64_t heartbeatAtMs) {
    SessionRecord r;
    r.code = std::move(code);
    r.host = std::move(host);
    r.modId = "mod";
    r.createdAtMs = heartbeatAtMs;
    r.heartbeatAtMs = heartbeatAtMs;
    return r;
  }
  /// Stores `r` as new; the stored revision.
  SessionRecord add(SessionRecord r) {
    EXPECT_EQ(ok(store->put(r)), PutOutcome::written) << r.code;
    return ok(store->get(r.code)).value_or(SessionRecord{});
  }
  std::vector<std::string> sorted(std::vector<std::string> items) {
    std::sort(items.begin(), items.end());
    return items;
  }
  std::vector<std::string> codesHostedBy(const std::string& host) {
    std::vector<std::string> codes;
    for (const auto& r : ok(store->hostedBy(host))) codes.push_back(r.code);
    return sorted(codes);
  }

  const int64_t t0 = unixMillis();
  const SessionWindows windows;
  Maker maker;
  boost::asio::io_context io;
  std::shared_ptr<SessionStore> store;
};

using Stores = ::testing::Types<MemoryStoreMaker, RedisStoreMaker>;
TYPED_TEST_SUITE(SessionStoreContract, Stores, MakerNames);

TYPED_TEST(SessionStoreContract, PutLandsOnlyOnTheRevisionItReadAndGetGivesBackTheWholeRecord) {
  SessionRecord r = this->record("AAAAA-AAAAA", "host", this->t0);
  r.suspendedAtMs = this->t0 + 5;
  r.state.updatedAt = 1700000000;
  r.state.tracks["x"] = SessionTrack{"x.mp3", "ab12", "music/x.mp3", "play", this->t0 + 700, 250, true, 0.5, 1700000001};
  SessionRecord stored = this->add(r);
  EXPECT_EQ(stored.revision, 1);
  EXPECT_EQ(stored.code, r.code);
  EXPECT_EQ(stored.host, r.host);
  EXPECT_EQ(stored.modId, r.modId);
  EXPECT_EQ(stored.createdAtMs, r.createdAtMs);
  EXPECT_EQ(stored.heartbeatAtMs, r.heartbeatAtMs);
  EXPECT_EQ(stored.suspendedAtMs, r.suspendedAtMs);
  EXPECT_EQ(stored.expiredAtMs, 0);
  EXPECT_EQ(stored.state, r.state);

  const struct {
    int64_t revision;
    PutOutcome outcome;
  } cases[] = {{0, PutOutcome::conflict}, {1, PutOutcome::written}, {1, PutOutcome::conflict},
               {3, PutOutcome::conflict}, {2, PutOutcome::written}};
  for (const auto& c : cases) {
    SessionRecord next = stored;
    next.revision = c.revision;
    next.heartbeatAtMs += 1;
    EXPECT_EQ(this->ok(this->store->put(next)), c.outcome) << c.revision;
  }
  EXPECT_EQ(this->ok(this->store->get(r.code))->revision, 3);

  this->ok(this->store->admitMember(r.code, "m", this->t0, {}));
  this->ok(this->store->remove(r.code));
  EXPECT_FALSE(this->ok(this->store->get(r.code)));
  EXPECT_TRUE(this->codesHostedBy("host").empty());
  EXPECT_TRUE(this->ok(this->store->membersSince(r.code, 0)).empty());
  // The code is free again: a new record takes it from revision 0, and only it.
  EXPECT_EQ(this->ok(this->store->put(stored)), PutOutcome::conflict);
  EXPECT_EQ(this->add(r).revision, 1);
}

TYPED_TEST(SessionStoreContract, HostedByAndTheActiveCountFollowTheWindows) {
  const int64_t t0 = this->t0;
  this->add(this->record("LIVE1-AAAAA", "h1", t0));
  this->add(this->record("LIVE2-AAAAA", "h1", t0 + 10 * kSecond));
  SessionRecord suspended = this->record("SUSPD-AAAAA", "h1", t0);
  suspended.suspendedAtMs = t0;
  this->add(suspended);
  this->add(this->record("OTHER-AAAAA", "h2", t0));
  EXPECT_EQ(this->codesHostedBy("h1"), (std::vector<std::string>{"LIVE1-AAAAA", "LIVE2-AAAAA", "SUSPD-AAAAA"}));
  EXPECT_EQ(this->codesHostedBy("h2"), (std::vector<std::string>{"OTHER-AAAAA"}));
  EXPECT_TRUE(this->codesHostedBy("nobody").empty());

  const auto& w = this->windows;
  const struct {
    int64_t at;
    size_t active;
  } cases[] = {
      {t0, 4},                             // all within their windows
      {t0 + w.expiryMs + 1, 2},            // the first live one and the other host's are past theirs
      {t0 + 10 * kSecond + w.expiryMs + 1, 1},  // only the suspended one is left
      {t0 + w.suspendMs + 1, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(this->ok(this->store->activeCount(w, c.at)), c.active) << c.at - t0;
  }
  // An expired session still belongs to its host until it is forgotten.
  this->ok(this->store->sweep(w, t0 + w.suspendMs + 1));
  EXPECT_EQ(this->codesHostedBy("h1").size(), 3u);
  EXPECT_EQ(this->ok(this->store->activeCount(w, t0 + w.suspendMs + 1)), 0u);
}

TYPED_TEST(SessionStoreContract, MembersAreCountedFromWhenTheyWereLastSeen) {
  const int64_t t0 = this->t0;
  const std::string code = "MEMBR-AAAAA";
  this->add(this->record(code, "host", t0));
  this->ok(this->store->admitMember(code, "m1", t0, {}));
  this->ok(this->store->admitMember(code, "m2", t0 + 10 * kSecond, {}));
  this->ok(this->store->admitMember(code, "m3", t0 + 5 * kSecond, {}));
  this->ok(this->store->admitMember(code, "m3", t0 + 20 * kSecond, {}));  // seen again
  this->ok(this->store->admitMember("NONE0-AAAAA", "m1", t0, {}));       // no such session: ignored
  const struct {
    int64_t since;
    std::vector<std::string> members;
  } cases[] = {
      {0, {"m1", "m2", "m3"}}, {t0, {"m1", "m2", "m3"}}, {t0 + 1, {"m2", "m3"}}, {t0 + 10 * kSecond, {"m2", "m3"}},
      {t0 + 11 * kSecond, {"m3"}}, {t0 + 21 * kSecond, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(this->sorted(this->ok(this->store->membersSince(code, c.since))), c.members) << c.since - t0;
  }
  this->ok(this->store->removeMember(code, "m2"));
  this->ok(this->store->removeMember(code, "never"));
  EXPECT_EQ(this->sorted(this->ok(this->store->membersSince(code, 0))), (std::vector<std::string>{"m1", "m3"}));
  EXPECT_TRUE(this->ok(this->store->membersSince("NONE0-AAAAA", 0)).empty());
  // The sweep lets go of members silent for longer than the member window.
  this->ok(this->store->sweep(this->windows, t0 + this->windows.memberMs + 1));
  EXPECT_EQ(this->ok(this->store->membersSince(code, 0)), (std::vector<std::string>{"m3"}));
}

TYPED_TEST(SessionStoreContract, AdmissionsStopAtTheCapThoughTheyRace) {
  const int64_t t0 = this->t0;
  const std::string code = "CAPPD-AAAAA";
  this->add(this->record(code, "host", t0));
  const MemberCap cap{t0, 256};
  this->ok(this->store->admitMember(code, "stale", t0 - 1, {}));  // seen before the window: not counted
  // All in flight at once: against a shared store, each one's count and write could
  // otherwise interleave with the others'.
  size_t admitted = 0, full = 0;
  for (int i = 0; i < 300; ++i) {
    corvane::testing::spawnWith<Result<Admission>>(
        this->io, this->store->admitMember(code, "m" + std::to_string(i), t0, cap), [&](Result<Admission> outcome) {
          ASSERT_TRUE(outcome.ok()) << outcome.error().message;
          ++(*outcome == Admission::admitted ? admitted : full);
        });
  }
  ASSERT_TRUE(corvane::testing::runUntil(this->io, [&] { return admitted + full == 300; }, std::chrono::seconds(60)));
  EXPECT_EQ(admitted, 256u);
  auto counted = this->ok(this->store->membersSince(code, t0));
  ASSERT_EQ(counted.size(), 256u);
  // A member already counted is seen again when full; the stale one counts as new.
  EXPECT_EQ(this->ok(this->store->admitMember(code, counted.front(), t0 + 1, cap)), Admission::admitted);
  EXPECT_EQ(this->ok(this->store->admitMember(code, "stale", t0 + 1, cap)), Admission::full);
}

TYPED_TEST(SessionStoreContract, TheSweepMarksExpiredSessionsThenForgetsThem) {
  const int64_t t0 = this->t0;
  const auto& w = this->windows;
  SessionRecord live = this->record("EXPIR-AAAAA", "host", t0);
  live.state.tracks["x"] = SessionTrack{};
  live = this->add(live);
  SessionRecord suspended = this->record("SUSPD-AAAAA", "host", t0);
  suspended.suspendedAtMs = t0;
  this->add(suspended);
  this->ok(this->store->admitMember(live.code, "m", t0 + w.expiryMs - kSecond, {}));

  const int64_t expiredAt = t0 + w.expiryMs;
  this->ok(this->store->sweep(w, expiredAt));  // at the edge: still live
  EXPECT_EQ(this->ok(this->store->get(live.code))->expiredAtMs, 0);
  this->ok(this->store->sweep(w, expiredAt + 1));
  auto marked = this->ok(this->store->get(live.code));
  ASSERT_TRUE(marked);
  EXPECT_EQ(marked->expiredAtMs, expiredAt);
  EXPECT_TRUE(marked->state.tracks.empty());
  EXPECT_GT(marked->revision, live.revision);  // a writer holding the live record must read again
  EXPECT_TRUE(this->ok(this->store->membersSince(live.code, 0)).empty());
  this->ok(this->store->admitMember(live.code, "m", expiredAt + 2, {}));  // an expired session takes no members
  EXPECT_TRUE(this->ok(this->store->membersSince(live.code, 0)).empty());
  EXPECT_EQ(this->ok(this->store->get(suspended.code))->expiredAtMs, 0);  // within its reclaim window

  this->ok(this->store->sweep(w, expiredAt + w.expiredKeptMs));  // kept exactly as long as it may be
  EXPECT_TRUE(this->ok(this->store->get(live.code)));
  this->ok(this->store->sweep(w, expiredAt + w.expiredKeptMs + 1));
  EXPECT_FALSE(this->ok(this->store->get(live.code)));
  EXPECT_EQ(this->codesHostedBy("host"), (std::vector<std::string>{"SUSPD-AAAAA"}));
}

TYPED_TEST(SessionStoreContract, OfTwoInstancesWritingOneSessionTheSecondIsToldToReadAgain) {
  auto other = this->maker.make(this->io, this->windows);  // another relay on the same storage
  SessionRecord stored = this->add(this->record("SHARE-AAAAA", "host", this->t0));
  auto seenByOther = this->ok(other->get(stored.code));
  ASSERT_TRUE(seenByOther);

  stored.state.tracks["a"] = SessionTrack{};  // say, a broadcast through this instance
  EXPECT_EQ(this->ok(this->store->put(stored)), PutOutcome::written);
  seenByOther->heartbeatAtMs += kSecond;  // and a heartbeat through the other, at the same time
  EXPECT_EQ(this->ok(other->put(*seenByOther)), PutOutcome::conflict);
  auto again = this->ok(other->get(stored.code));
  again->heartbeatAtMs += kSecond;
  EXPECT_EQ(this->ok(other->put(*again)), PutOutcome::written);

  auto both = this->ok(this->store->get(stored.code));
  EXPECT_EQ(both->state.tracks.count("a"), 1u);
  EXPECT_EQ(both->heartbeatAtMs, this->t0 + kSecond);
  EXPECT_EQ(both->revision, 3);
  // Members through either instance count on both.
  this->ok(other->admitMember(stored.code, "m", this->t0, {}));
  EXPECT_EQ(this->ok(this->store->membersSince(stored.code, 0)), (std::vector<std::string>{"m"}));
  EXPECT_EQ(this->ok(other->activeCount(this->windows, this->t0)), 1u);
}

// ---- What only the shared store does.

TEST(RedisSessionStore, ServerGoneFailsCallsAndItsSessionsAreBackWithIt) {
  RedisProcess redis;
  boost::asio::io_context io;
  hiredis::ConnectionOptions options;
  options.reconnectDelay = 20ms;
  RedisSessionStore store(io, *hiredis::parseRedisUrl(redis.url()), SessionWindows{}, 10000, options);
  store.start();
  ASSERT_TRUE(runUntil(io, [&] { return store.connected(); }));
  const int64_t t0 = unixMillis();
  SessionRecord record;
  record.code = "KEEPS-AAAAA";
  record.host = "host";
  record.heartbeatAtMs = t0;
  ASSERT_EQ(awaitIn(io, store.put(record)).value(), PutOutcome::written);
  ASSERT_TRUE(awaitIn(io, store.admitMember(record.code, "m", t0, {})));

  redis.kill();
  ASSERT_TRUE(runUntil(io, [&] { return !store.connected(); }));
  const auto expectUnavailable = [](const auto& result) {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, "storage unavailable");
  };
  expectUnavailable(awaitIn(io, store.get(record.code)));
  expectUnavailable(awaitIn(io, store.put(record)));
  expectUnavailable(awaitIn(io, store.hostedBy("host")));
  expectUnavailable(awaitIn(io, store.activeCount(SessionWindows{}, t0)));
  expectUnavailable(awaitIn(io, store.admitMember(record.code, "n", t0, {})));
  expectUnavailable(awaitIn(io, store.sweep(SessionWindows{}, t0)));

  redis.restart();  // the append-only file brings back what was acknowledged
  ASSERT_TRUE(runUntil(io, [&] { return store.connected(); }));
  auto back = awaitIn(io, store.get(record.code));
  ASSERT_TRUE(back.ok());
  ASSERT_TRUE(back.value());
  EXPECT_EQ(back.value()->revision, 1);
  EXPECT_EQ(awaitIn(io, store.membersSince(record.code, 0)).value(), (std::vector<std::string>{"m"}));
  // Its expiry came back with it: the key goes when the session would be forgotten.
  std::string left = redis.command({"PTTL", "corvane:relay:session:" + record.code});
  const SessionWindows windows;
  EXPECT_GT(std::stoll(left), 0);
  EXPECT_LE(std::stoll(left), windows.expiryMs + windows.expiredKeptMs);
}

}  // namespace
}  // namespace corvane::relay
