// The session store used from several threads at once: hosts writing their sessions,
// members coming and going, and the sweep running meanwhile.
#include "relay/memory_session_store.h"

#include <gtest/gtest.h>

#include "await_in.h"

#include <atomic>
#include <thread>
#include <vector>

namespace corvane::relay {
namespace {

// The memory store answers at once: each call runs to its end on a loop of the caller's.
using corvane::testing::awaitOk;


SessionRecord recordOf(std::string code, std::string host, int64_t heartbeatAtMs) {
  SessionRecord record;
  record.code = std::move(code);
  record.host = std::move(host);
  record.heartbeatAtMs = heartbeatAtMs;
  return record;
}

TEST(MemorySessionStore, KeepsEveryWriteWhenUsedFromManyThreads) {
  MemorySessionStore store;
  const SessionWindows windows;
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      boost::asio::io_context io;
      const std::string code = "CODE" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        SessionRecord record = recordOf(code, "host" + std::to_string(t), i);
        record.state.tracks["t" + std::to_string(i % 3)] = SessionTrack{};
        record.revision = i;  // this thread alone writes the code
        EXPECT_EQ(awaitOk(io, store.put(record)), PutOutcome::written);
        awaitOk(io, store.admitMember(code, "member" + std::to_string(i % 5), i, {}));
        if (i % 7 == 0) awaitOk(io, store.removeMember(code, "member0"));
        EXPECT_TRUE(awaitOk(io, store.get(code)));
        (void)awaitOk(io, store.hostedBy(record.host));
        (void)awaitOk(io, store.membersSince(code, 0));
        (void)awaitOk(io, store.activeCount(windows, i));
        awaitOk(io, store.sweep(windows, i));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  boost::asio::io_context io;
  EXPECT_EQ(awaitOk(io, store.activeCount(windows, kRounds)), static_cast<size_t>(kThreads));
  for (int t = 0; t < kThreads; ++t) {
    const std::string code = "CODE" + std::to_string(t);
    auto stored = awaitOk(io, store.get(code));
    EXPECT_EQ(stored->heartbeatAtMs, kRounds - 1);
    EXPECT_EQ(stored->revision, kRounds);
    EXPECT_EQ(stored->state.tracks.count("t" + std::to_string((kRounds - 1) % 3)), 1u);  // the last put
    EXPECT_EQ(awaitOk(io, store.membersSince(code, 0)).size(), 5u);  // member0 came back after its last removal
  }
}

TEST(MemorySessionStore, OfManyThreadsWritingOneSessionEachWriteLandsOrIsToldItConflicted) {
  MemorySessionStore store;
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  std::atomic<int> written{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      boost::asio::io_context io;
      for (int i = 0; i < kRounds; ++i) {
        auto record = awaitOk(io, store.get("SHARED")).value_or(recordOf("SHARED", "host", 0));
        record.heartbeatAtMs += 1;  // a count of the writes that landed
        if (awaitOk(io, store.put(record)) == PutOutcome::written) ++written;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  boost::asio::io_context io;
  auto stored = awaitOk(io, store.get("SHARED"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->heartbeatAtMs, written.load());  // no write lost unnoticed
  EXPECT_EQ(stored->revision, written.load());
}

TEST(MemorySessionStore, KeepsNoMoreExpiredSessionsThanItMay) {
  MemorySessionStore store(2);
  boost::asio::io_context io;
  const SessionWindows windows;
  for (int i = 0; i < 5; ++i) awaitOk(io, store.put(recordOf("C" + std::to_string(i), "host", i)));
  awaitOk(io, store.admitMember("C4", "m", 0, {}));
  awaitOk(io, store.sweep(windows, windows.expiryMs + 10));  // all expired; C3 and C4 expired last
  EXPECT_EQ(awaitOk(io, store.activeCount(windows, windows.expiryMs + 10)), 0u);
  EXPECT_FALSE(awaitOk(io, store.get("C0")));
  EXPECT_FALSE(awaitOk(io, store.get("C2")));
  auto kept = awaitOk(io, store.get("C4"));
  ASSERT_TRUE(kept);
  EXPECT_GT(kept->expiredAtMs, 0);
  EXPECT_TRUE(awaitOk(io, store.membersSince("C4", 0)).empty());
  awaitOk(io, store.admitMember("C4", "m", 1, {}));  // an expired session takes no members
  EXPECT_TRUE(awaitOk(io, store.membersSince("C4", 0)).empty());
}

}  // namespace
}  // namespace corvane::relay
