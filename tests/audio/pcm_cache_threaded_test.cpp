// The decode cache: hits share one buffer, a changed file is decoded again, keys are the
// exact path texts, the byte budget drops the least recently used buffers nobody holds,
// and background warming and concurrent loads fill it safely.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "audio/pcm.h"
#include "audio/pcm_cache.h"
#include "audio/pcm_warm_pool.h"
#include "temp_dir.h"
#include "wait.h"

namespace corvane {
namespace {

std::string fixture(const std::string& name) { return std::string(CORVANE_SOURCE_DIR) + "/tests/fixtures/mp3/" + name; }

class PcmCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ / "tone.mp3";
    std::filesystem::copy_file(fixture("s44_stereo_440hz_1500ms.mp3"), path_);
  }

  PcmBuffer mustLoad(const std::string& path) {
    auto pcm = loadPCMData(path);
    EXPECT_TRUE(pcm.ok()) << (pcm.ok() ? "" : pcm.error().message);
    return pcm.ok() ? *pcm : nullptr;
  }

  // Moves the modification time by one second, keeping the content.
  void touch(const std::string& path) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    times[1].tv_sec += 1;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  testing::TempDir dir_;
  std::string path_;
};

TEST_F(PcmCacheTest, UnchangedFileReturnsTheIdenticalBuffer) {
  auto first = mustLoad(path_);
  auto second = mustLoad(path_);
  ASSERT_TRUE(first);
  EXPECT_EQ(first.get(), second.get());
}

TEST_F(PcmCacheTest, ChangedModificationTimeOrSizeDecodesAgain) {
  auto first = mustLoad(path_);
  touch(path_);
  auto afterTouch = mustLoad(path_);
  ASSERT_TRUE(afterTouch);
  EXPECT_NE(first.get(), afterTouch.get());
  EXPECT_EQ(*first, *afterTouch);
  EXPECT_EQ(afterTouch.get(), mustLoad(path_).get());

  // Same modification time, different size: still stale.
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  std::string content = testing::readText(path_);
  testing::writeText(path_, content.substr(0, content.size() / 2));
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
  auto afterShrink = mustLoad(path_);
  ASSERT_TRUE(afterShrink);
  EXPECT_LT(afterShrink->size(), afterTouch->size());
}

TEST_F(PcmCacheTest, TwoSpellingsOfOnePathAreCachedTwice) {
  const std::string other = dir_.path() + "/./tone.mp3";
  auto plain = mustLoad(path_);
  auto dotted = mustLoad(other);
  ASSERT_TRUE(plain && dotted);
  EXPECT_NE(plain.get(), dotted.get());
  EXPECT_EQ(*plain, *dotted);
  EXPECT_EQ(mustLoad(other).get(), dotted.get());
  EXPECT_EQ(mustLoad(path_).get(), plain.get());
}

TEST_F(PcmCacheTest, MissingFileFailsEvenWhenCached) {
  ASSERT_TRUE(mustLoad(path_));
  std::filesystem::remove(path_);
  auto result = loadPCMData(path_);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "stat " + path_ + ": No such file or directory");
}

TEST_F(PcmCacheTest, DirectGetAndPut) {
  PcmCache cache;
  FileStatus status{1'700'000'000'000'000'001, 4};
  auto buffer = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{1, 2, 3, 4});
  cache.put("a", status, std::make_shared<const std::vector<uint8_t>>());
  EXPECT_EQ(cache.size(), 0u) << "an empty buffer is not stored";
  cache.put("a", status, buffer);
  EXPECT_EQ(cache.get("a", status).get(), buffer.get());
  EXPECT_EQ(cache.get("b", status), nullptr);
  EXPECT_EQ(cache.get("a", FileStatus{status.modTimeUnixNano + 1, 4}), nullptr);
  EXPECT_EQ(cache.size(), 0u) << "a stale entry is removed by the lookup";
  EXPECT_EQ(cache.get("a", status), nullptr);
}

TEST_F(PcmCacheTest, NanosecondModificationTimeIsCompared) {
  auto status = statAudioFile(path_);
  ASSERT_TRUE(status.ok());
  PcmCache cache;
  auto buffer = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>(4));
  cache.put(path_, *status, buffer);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  times[1].tv_nsec = (times[1].tv_nsec + 1) % 1'000'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
  auto changed = statAudioFile(path_);
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ(cache.get(path_, *changed), nullptr);
}

TEST_F(PcmCacheTest, WarmingDecodesInTheBackground) {
  auto status = statAudioFile(path_);
  ASSERT_TRUE(status.ok());
  warmPCMData(path_);
  ASSERT_TRUE(testing::waitUntil([&] { return audioDecodeCache().get(path_, *status) != nullptr; },
                                 std::chrono::seconds(30)));
  auto warmed = audioDecodeCache().get(path_, *status);
  EXPECT_EQ(mustLoad(path_).get(), warmed.get());
  EXPECT_EQ(warmed->size(), size_t{66150} * kFrameBytes);

  // Blank paths start nothing; failures are silent.
  warmPCMData("   ");
  warmPCMData("");
  warmPCMData(dir_ / "missing.mp3");
}

PcmBuffer bytesOf(size_t n) { return std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>(n, 1)); }

TEST_F(PcmCacheTest, BudgetDropsLeastRecentlyUsedBuffersThatNobodyHolds) {
  PcmCache cache(12);
  const FileStatus status{1, 4};
  for (const char* path : {"a", "b", "c"}) cache.put(path, status, bytesOf(4));
  EXPECT_EQ(cache.bytes(), 12);
  ASSERT_TRUE(cache.get("a", status));  // a is used again: b is now the oldest
  cache.put("d", status, bytesOf(4));
  EXPECT_FALSE(cache.contains("b", status));
  for (const char* path : {"a", "c", "d"}) EXPECT_TRUE(cache.contains(path, status)) << path;
  EXPECT_EQ(cache.bytes(), 12);

  // c is the oldest now, but a track plays it: a, the next oldest, goes instead.
  PcmBuffer playing = cache.get("c", status);
  cache.get("d", status);
  cache.put("e", status, bytesOf(4));
  EXPECT_TRUE(cache.contains("c", status));
  EXPECT_FALSE(cache.contains("a", status));

  // Everything held: nothing can go, yet nothing is refused; the bytes just count.
  PcmBuffer d = cache.get("d", status), e = cache.get("e", status);
  PcmBuffer f = bytesOf(8);
  cache.put("f", status, f);
  EXPECT_EQ(cache.size(), 4u);
  EXPECT_EQ(cache.bytes(), 20);
  // Once the tracks let go, the next store brings the cache back within its budget.
  playing.reset();
  d.reset();
  e.reset();
  cache.put("g", status, bytesOf(4));
  EXPECT_LE(cache.bytes(), 12);
  EXPECT_TRUE(cache.contains("g", status));
  EXPECT_TRUE(cache.contains("f", status)) << "still held by this test";
}

TEST_F(PcmCacheTest, LoweringTheBudgetDropsUnheldBuffersAtOnce) {
  PcmCache cache(100);
  const FileStatus status{1, 4};
  PcmBuffer held = bytesOf(40);
  cache.put("held", status, held);
  cache.put("free", status, bytesOf(40));
  cache.setBudgetBytes(10);
  EXPECT_TRUE(cache.contains("held", status));
  EXPECT_FALSE(cache.contains("free", status));
  EXPECT_EQ(cache.bytes(), 40);
}

TEST_F(PcmCacheTest, WarmingOnlyFillsFreeRoomAndNeverDropsABuffer) {
  PcmCache cache(10);
  const FileStatus status{1, 4};
  EXPECT_TRUE(cache.putIfRoom("a", status, bytesOf(4)));
  EXPECT_TRUE(cache.putIfRoom("b", status, bytesOf(4)));
  EXPECT_FALSE(cache.putIfRoom("c", status, bytesOf(4)));
  EXPECT_TRUE(cache.contains("a", status));
  EXPECT_TRUE(cache.contains("b", status));
  EXPECT_FALSE(cache.contains("c", status));
  // A warmed buffer was never played: a play that needs room takes it first.
  cache.get("a", status);
  cache.put("d", status, bytesOf(4));
  EXPECT_FALSE(cache.contains("b", status));
  EXPECT_TRUE(cache.contains("a", status));

  // Real files: the second does not fit beside the first and is skipped, not swapped in.
  auto first = statAudioFile(path_);
  ASSERT_TRUE(first.ok());
  const std::string other = dir_ / "other.mp3";
  std::filesystem::copy_file(fixture("s44_stereo_440hz_1500ms.mp3"), other);
  PcmCache files(int64_t{66150} * kFrameBytes);
  EXPECT_FALSE(warmPCMDataInto(files, path_));
  EXPECT_FALSE(warmPCMDataInto(files, other));
  EXPECT_TRUE(files.contains(path_, *first));
  EXPECT_EQ(files.size(), 1u);
  EXPECT_TRUE(files.full());
  auto missing = warmPCMDataInto(files, dir_ / "missing.mp3");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->message, "stat " + (dir_ / "missing.mp3") + ": No such file or directory");
}

TEST_F(PcmCacheTest, EvictedFileIsDecodedAgainOnItsNextLoad) {
  PcmCache& cache = audioDecodeCache();
  const int64_t budget = cache.budgetBytes();
  cache.setBudgetBytes(int64_t{66150} * kFrameBytes);  // room for one of the two files
  const std::string other = dir_ / "other.mp3";
  std::filesystem::copy_file(fixture("s44_stereo_440hz_1500ms.mp3"), other);

  std::weak_ptr<const std::vector<uint8_t>> firstDecode = mustLoad(path_);
  ASSERT_FALSE(firstDecode.expired()) << "the cache holds it";
  PcmBuffer otherPcm = mustLoad(other);
  EXPECT_TRUE(firstDecode.expired()) << "no track held it, so it made room";
  PcmBuffer again = mustLoad(path_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), size_t{66150} * kFrameBytes);
  EXPECT_EQ(*again, *otherPcm);
  EXPECT_EQ(mustLoad(other).get(), otherPcm.get()) << "held by this test, so it stayed";
  cache.setBudgetBytes(budget);
}

TEST_F(PcmCacheTest, ConcurrentLoadsAllGetCorrectBuffers) {
  std::vector<std::string> paths;
  for (int i = 0; i < 3; ++i) {
    paths.push_back(dir_ / ("copy" + std::to_string(i) + ".mp3"));
    std::filesystem::copy_file(fixture(i == 1 ? "s48_stereo_1000hz_1s.mp3" : "s44_stereo_440hz_1500ms.mp3"),
                               paths.back());
  }
  std::vector<PcmBuffer> results(12);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < results.size(); ++t) {
    threads.emplace_back([&, t] {
      auto pcm = loadPCMData(paths[t % paths.size()]);
      if (pcm.ok()) results[t] = *pcm;
    });
  }
  for (auto& thread : threads) thread.join();
  for (size_t t = 0; t < results.size(); ++t) {
    ASSERT_TRUE(results[t]) << t;
    size_t expectedFrames = t % paths.size() == 1 ? 44100 : 66150;
    EXPECT_EQ(results[t]->size(), expectedFrames * kFrameBytes) << t;
    EXPECT_EQ(*results[t], *results[t % paths.size()]) << t;
  }
}

}  // namespace
}  // namespace corvane
