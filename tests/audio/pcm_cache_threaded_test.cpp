// The decode cache: hits share one buffer, a changed file is decoded again, keys are the
// exact path texts, and background warming and concurrent loads fill it safely.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "audio/pcm.h"
#include "audio/pcm_cache.h"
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
