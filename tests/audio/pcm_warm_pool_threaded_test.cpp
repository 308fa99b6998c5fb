// The warm pool: many warm-ups run on a bounded number of low-priority threads, a path
// queued twice is decoded once, and the pool stops and idles away cleanly.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/pcm.h"
#include "audio/pcm_cache.h"
#include "audio/pcm_warm_pool.h"
#include "temp_dir.h"
#include "wait.h"

namespace corvane {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

size_t threadCount() {
  size_t n = 0;
  DIR* tasks = ::opendir("/proc/self/task");
  if (!tasks) return 0;
  while (const dirent* entry = ::readdir(tasks)) n += entry->d_name[0] != '.';
  ::closedir(tasks);
  return n;
}

// Warm-ups that wait for the test's go-ahead, counting how often each path was warmed.
class GatedWork {
 public:
  std::function<void(const std::string&)> work() {
    return [this](const std::string& path) {
      std::unique_lock lock(mu_);
      ++counts_[path];
      niceness_ = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
      cv_.wait(lock, [this] { return open_; });
    };
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  std::map<std::string, int> counts() {
    std::lock_guard lock(mu_);
    return counts_;
  }
  int niceness() {
    std::lock_guard lock(mu_);
    return niceness_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  std::map<std::string, int> counts_;
  int niceness_ = 0;
};

TEST(PcmWarmPool, QueuedDuplicatesAreWarmedOnceOnALowPriorityWorker) {
  GatedWork gate;
  PcmWarmPool pool(gate.work(), PcmWarmPoolOptions{.workers = 1, .capacity = 3, .niceness = 10});
  ASSERT_TRUE(pool.enqueue("a"));
  ASSERT_TRUE(testing::waitUntil([&] { return gate.counts().size() == 1; }));  // "a" is in progress
  EXPECT_FALSE(pool.enqueue("a")) << "in progress";
  EXPECT_TRUE(pool.enqueue("b"));
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(pool.enqueue("b")) << "already queued";
  EXPECT_TRUE(pool.enqueue("c"));
  EXPECT_TRUE(pool.enqueue("d"));
  EXPECT_FALSE(pool.enqueue("e")) << "the queue holds three";
  EXPECT_FALSE(pool.enqueue("  ")) << "blank";
  EXPECT_EQ(pool.pending(), 4u);
  gate.open();
  ASSERT_TRUE(pool.waitIdle(seconds(10)));
  EXPECT_EQ(gate.counts(), (std::map<std::string, int>{{"a", 1}, {"b", 1}, {"c", 1}, {"d", 1}}));
  EXPECT_EQ(gate.niceness(), 10);
  EXPECT_LE(pool.workers(), 1u);
  // Warmed and gone from the queue: warming it again is queued again (and finds it cached).
  EXPECT_TRUE(pool.enqueue("a"));
  ASSERT_TRUE(pool.waitIdle(seconds(10)));
}

TEST(PcmWarmPool, StopDropsTheQueueAndIdleWorkersEnd) {
  GatedWork gate;
  PcmWarmPool pool(gate.work(), PcmWarmPoolOptions{.workers = 2, .idleExit = milliseconds(50)});
  ASSERT_TRUE(pool.enqueue("a"));
  ASSERT_TRUE(pool.enqueue("b"));
  ASSERT_TRUE(testing::waitUntil([&] { return gate.counts().size() == 2; }));
  EXPECT_EQ(pool.workers(), 2u);
  ASSERT_TRUE(pool.enqueue("c"));
  pool.stop();
  EXPECT_FALSE(pool.enqueue("d"));
  gate.open();
  ASSERT_TRUE(pool.waitIdle(seconds(10)));
  ASSERT_TRUE(testing::waitUntil([&] { return pool.workers() == 0; }));
  EXPECT_EQ(gate.counts().count("c"), 0u) << "dropped by the stop";

  PcmWarmPool idler([](const std::string&) {}, PcmWarmPoolOptions{.workers = 1, .idleExit = milliseconds(50)});
  ASSERT_TRUE(idler.enqueue("x"));
  ASSERT_TRUE(idler.waitIdle(seconds(10)));
  EXPECT_TRUE(testing::waitUntil([&] { return idler.workers() == 0; })) << "an idle worker ends by itself";
}

TEST(PcmWarmPool, WarmingTwoHundredFilesKeepsTheThreadCountBounded) {
  testing::TempDir dir;
  const std::string tone = std::string(CORVANE_SOURCE_DIR) + "/tests/fixtures/mp3/s44_stereo_440hz_1500ms.mp3";
  std::vector<std::string> paths;
  for (int i = 0; i < 200; ++i) {
    paths.push_back(dir / ("mod" + std::to_string(i) + ".mp3"));
    std::filesystem::create_hard_link(tone, paths.back());
  }
  // Room for all of them (200 × 1.5 s take ~50 MiB), so every one is decoded.
  PcmCache& cache = audioDecodeCache();
  const int64_t budget = cache.budgetBytes();
  cache.setBudgetBytes(int64_t{64} * 1024 * 1024);
  const size_t before = threadCount();
  std::atomic<bool> done{false};
  std::atomic<size_t> most{before};
  std::thread sampler([&] {
    while (!done) {
      size_t now = threadCount();
      size_t seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(milliseconds(1));
    }
  });
  for (const auto& path : paths) warmPCMData(path);
  for (const auto& path : paths) warmPCMData(path);  // the index may offer a file twice
  const bool finished = audioWarmPool().waitIdle(seconds(120));
  done = true;
  sampler.join();
  ASSERT_TRUE(finished);
  // The sampler is one thread and the pool adds one worker; a sanitizer's runtime may
  // start a helper of its own. One thread per file would be two hundred.
  EXPECT_LE(most.load(), before + 1 + PcmWarmPoolOptions{}.workers + 1);
  size_t cached = 0;
  for (const auto& path : paths) {
    auto status = statAudioFile(path);
    cached += status.ok() && audioDecodeCache().contains(path, *status);
  }
  cache.setBudgetBytes(budget);
  EXPECT_EQ(cached, paths.size()) << "200 × 1.5 s fit the budget";
}

}  // namespace
}  // namespace corvane
