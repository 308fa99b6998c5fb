// The session store used from several threads at once: hosts writing their sessions,
// members coming and going, and the sweep running meanwhile.
#include "relay/memory_session_store.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace corvane::relay {
namespace {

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
      const std::string code = "CODE" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        SessionRecord record = recordOf(code, "host" + std::to_string(t), i);
        record.state.tracks["t" + std::to_string(i % 3)] = SessionTrack{};
        store.put(record);
        store.touchMember(code, "member" + std::to_string(i % 5), i);
        if (i % 7 == 0) store.removeMember(code, "member0");
        EXPECT_TRUE(store.get(code));
        (void)store.hostedBy(record.host);
        (void)store.membersSince(code, 0);
        (void)store.activeCount();
        store.sweep(windows, i);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(store.activeCount(), static_cast<size_t>(kThreads));
  for (int t = 0; t < kThreads; ++t) {
    const std::string code = "CODE" + std::to_string(t);
    EXPECT_EQ(store.get(code)->heartbeatAtMs, kRounds - 1);
    EXPECT_EQ(store.get(code)->state.tracks.count("t" + std::to_string((kRounds - 1) % 3)), 1u);  // the last put
    EXPECT_EQ(store.membersSince(code, 0).size(), 5u);  // member0 came back after its last removal
  }
}

TEST(MemorySessionStore, KeepsNoMoreExpiredSessionsThanItMay) {
  MemorySessionStore store(2);
  const SessionWindows windows;
  for (int i = 0; i < 5; ++i) store.put(recordOf("C" + std::to_string(i), "host", i));
  store.touchMember("C4", "m", 0);
  store.sweep(windows, windows.expiryMs + 10);  // all expired; C3 and C4 expired last
  EXPECT_EQ(store.activeCount(), 0u);
  EXPECT_FALSE(store.get("C0"));
  EXPECT_FALSE(store.get("C2"));
  ASSERT_TRUE(store.get("C4"));
  EXPECT_GT(store.get("C4")->expiredAtMs, 0);
  EXPECT_TRUE(store.membersSince("C4", 0).empty());
  store.touchMember("C4", "m", 1);  // an expired session takes no members
  EXPECT_TRUE(store.membersSince("C4", 0).empty());
}

}  // namespace
}  // namespace corvane::relay
