#include "sessions/timer_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "wait.h"

namespace corvane {
namespace {

using testing::waitUntil;

// ThreadSanitizer starts a helper thread of its own whenever it likes; it may appear
// while a test runs and stay.
#if defined(__SANITIZE_THREAD__)
constexpr size_t kToolThreads = 1;
#else
constexpr size_t kToolThreads = 0;
#endif

size_t threadCount() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

/// Records which timers ran, from any thread.
struct Fired {
  std::mutex mu;
  std::vector<int> order;
  void add(int id) {
    std::lock_guard lock(mu);
    order.push_back(id);
  }
  std::vector<int> snapshot() {
    std::lock_guard lock(mu);
    return order;
  }
};

TEST(TimerQueueThreaded, RunsInDeadlineOrderAndSkipsCancelled) {
  Fired fired;
  auto queue = newSystemTimerQueue();  // declared last, gone first: no action outlives what it uses
  const int64_t now = queue->nowMs();
  // The queue's thread waits in a first action until every timer is armed, so however
  // long arming takes on a loaded machine, the order below is the queue's alone.
  std::promise<void> armed;
  queue->scheduleAt(now - 2000, [done = armed.get_future().share()] { done.wait(); });
  // Armed out of order; equal deadlines keep the order they were armed in.
  queue->scheduleAt(now + 60, [&] { fired.add(3); });
  queue->scheduleAt(now + 20, [&] { fired.add(1); });
  auto cancelled = queue->scheduleAt(now + 40, [&] { fired.add(99); });
  queue->scheduleAt(now + 40, [&] { fired.add(2); });
  queue->scheduleAt(now - 1000, [&] { fired.add(0); });  // overdue: at once
  cancelled->cancel();
  cancelled->cancel();  // twice does nothing
  armed.set_value();
  ASSERT_TRUE(waitUntil([&] { return fired.snapshot().size() == 4; }));
  EXPECT_EQ(fired.snapshot(), (std::vector<int>{0, 1, 2, 3}));
  auto late = queue->scheduleAt(queue->nowMs(), [&] { fired.add(4); });
  ASSERT_TRUE(waitUntil([&] { return fired.snapshot().size() == 5; }));
  late->cancel();  // after it fired: nothing
}

TEST(TimerQueueThreaded, ManyTimersShareOneThreadWhichEndsWithTheQueue) {
  const size_t before = threadCount();
  {
    std::atomic<int> ran{0};
    auto queue = newSystemTimerQueue();
    const int64_t now = queue->nowMs();
    std::vector<TimerHandlePtr> handles;
    for (int i = 0; i < 500; ++i) handles.push_back(queue->scheduleAt(now + i % 50, [&] { ran.fetch_add(1); }));
    EXPECT_LE(threadCount(), before + 1 + kToolThreads);
    ASSERT_TRUE(waitUntil([&] { return ran.load() == 500; }));
    EXPECT_GE(threadCount(), before + 1);
    EXPECT_LE(threadCount(), before + 1 + kToolThreads);
    // Timers far in the future do not keep the queue's end waiting.
    for (int i = 0; i < 10; ++i) queue->scheduleAt(now + 3'600'000, [&] { ran.fetch_add(1); });
  }
  // Joined by the destructor; the kernel may list the task a moment longer.
  EXPECT_TRUE(waitUntil([&] { return threadCount() <= before + kToolThreads; }));
}

TEST(TimerQueueThreaded, ArmingAndCancellingFromManyThreads) {
  std::atomic<int> ran{0};
  std::atomic<int> kept{0};
  auto queue = newSystemTimerQueue();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto handle = queue->scheduleAt(queue->nowMs() + i % 5, [&] { ran.fetch_add(1); });
        if (i % 2 == 0) {
          handle->cancel();
        } else {
          kept.fetch_add(1);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // A cancel can lose the race with a timer that was already due: at least the kept ones run.
  ASSERT_TRUE(waitUntil([&] { return ran.load() >= kept.load(); }));
  EXPECT_LE(ran.load(), 800);
}

TEST(TimerQueueThreaded, AFailingActionDoesNotStopTheQueue) {
  std::atomic<bool> after{false};
  auto queue = newSystemTimerQueue();
  const int64_t now = queue->nowMs();
  queue->scheduleAt(now, [] { throw std::runtime_error("boom"); });
  queue->scheduleAt(now + 5, [&] { after = true; });
  EXPECT_TRUE(waitUntil([&] { return after.load(); }));
}

TEST(TimerQueueThreaded, QueueMayBeReleasedFromItsOwnAction) {
  std::atomic<bool> done{false};
  auto queue = newSystemTimerQueue();
  std::shared_ptr<TimerQueue> keep = queue;
  queue->scheduleAt(queue->nowMs(), [&keep, &done] {
    keep.reset();  // the last owner lets go on the queue's own thread
    done = true;
  });
  queue.reset();
  EXPECT_TRUE(waitUntil([&] { return done.load(); }));
}

TEST(ManualTimerQueue, AdvanceRunsDueActionsInOrderOnTheCaller) {
  ManualTimerQueue queue(1000);
  std::vector<int> fired;
  std::vector<int64_t> clockSeen;
  queue.scheduleAt(1300, [&] { fired.push_back(3); });
  queue.scheduleAt(1100, [&] {
    fired.push_back(1);
    clockSeen.push_back(queue.nowMs());
    // Armed from inside an action and already due by the target: runs in this advance.
    queue.scheduleAt(1150, [&] { fired.push_back(2); });
  });
  auto cancelled = queue.scheduleAt(1200, [&] { fired.push_back(99); });
  queue.scheduleAt(900, [&] { fired.push_back(0); });
  EXPECT_EQ(queue.pending(), 4u);
  cancelled->cancel();
  EXPECT_EQ(queue.pending(), 3u);

  queue.advanceTo(1250);
  EXPECT_EQ(fired, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(clockSeen, (std::vector<int64_t>{1100}));
  EXPECT_EQ(queue.nowMs(), 1250);
  queue.advanceBy(50);
  EXPECT_EQ(fired, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(queue.pending(), 0u);
  queue.advanceTo(10);  // never goes back
  EXPECT_EQ(queue.nowMs(), 1300);
}

}  // namespace
}  // namespace corvane
