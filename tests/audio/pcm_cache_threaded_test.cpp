// The decode cache: hits share one buffer, a changed file is decoded again, keys are the
// exact path texts, the byte budget drops the least recently used buffers nobody holds,
// and background warming and concurrent loads fill it safely.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "audio/pcm.h"
#include "audio/pcm_cache.h"
#include "audio/pcm_decoder.h"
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
  auto buffer = PcmData::whole({1, 2, 3, 4});
  cache.put("a", status, PcmData::whole({}));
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
  auto buffer = PcmData::whole(std::vector<uint8_t>(4));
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

// The most a warm decode of `path` holds at once: its decode buffer (sized by the
// decoder's reservation for the file's real length) and, when the file is not at the
// output rate, the resampled copy.
int64_t warmPeakBytes(const std::string& path, int64_t sourceFrames, int64_t outputFrames) {
  const int64_t buffer = static_cast<int64_t>(pcmReservationBytes(sourceFrames, std::filesystem::file_size(path)));
  return buffer + (outputFrames == sourceFrames ? 0 : outputFrames * kFrameBytes);
}

PcmBuffer bytesOf(size_t n) { return PcmData::whole(std::vector<uint8_t>(n, 1)); }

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
  PcmCache files(warmPeakBytes(path_, 66150, 66150));
  EXPECT_FALSE(warmPCMDataInto(files, path_));
  EXPECT_TRUE(warmPCMDataInto(files, other)) << "no room left to decode it in";
  EXPECT_TRUE(files.contains(path_, *first));
  EXPECT_EQ(files.size(), 1u);
  EXPECT_EQ(files.bytes(), int64_t{66150} * kFrameBytes);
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

  std::weak_ptr<const PcmData> firstDecode = mustLoad(path_);
  ASSERT_FALSE(firstDecode.expired()) << "the cache holds it";
  // Its decode holds it too until it ends, and a buffer in use is never dropped.
  ASSERT_TRUE(testing::waitUntil([&] { return firstDecode.use_count() == 1; }, std::chrono::seconds(30)));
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

// A file decodes while it plays: one whose stream breaks off midway (here 64 KiB of
// zeros between its halves, which the decoder gives up on) loads fine, then fails
// every reader with the decoder's text, and the cache keeps nothing of it.
TEST_F(PcmCacheTest, FileThatFailsToDecodeMidwayFailsItsReadersAndIsNotCached) {
  const std::string source = dir_ / "whole.mp3";
  const std::string make = "ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=44100:duration=20 "
                           "-ac 2 -c:a libmp3lame -b:a 128k -id3v2_version 0 -map_metadata -1 '" + source + "'";
  ASSERT_EQ(std::system(make.c_str()), 0);
  const std::string whole = testing::readText(source);
  const std::string path = dir_ / "broken.mp3";
  testing::writeText(path, whole.substr(0, whole.size() / 2) + std::string(64 * 1024, '\0') +
                               whole.substr(whole.size() / 2));
  auto status = statAudioFile(path);
  ASSERT_TRUE(status.ok());
  const std::string expected =
      "decode " + path + ": Failed to find valid MPEG data within limit on resync. (code 28)";
  PcmBuffer first;
  for (int load = 0; load < 2; ++load) {
    auto pcm = loadPCMData(path);
    ASSERT_TRUE(pcm.ok()) << pcm.error().message;
    EXPECT_NE(pcm->get(), first.get()) << "a failed decode is never handed out again";
    auto failure = (*pcm)->waitWhole();
    ASSERT_TRUE(failure) << "decoded " << (*pcm)->decodedBytes() << " bytes";
    EXPECT_EQ(failure->message, expected);
    auto reached = (*pcm)->waitDecoded((*pcm)->size());
    ASSERT_FALSE(reached.ok());
    EXPECT_EQ(reached.error().message, expected);
    EXPECT_FALSE(audioDecodeCache().contains(path, *status));
    first = *pcm;
  }
}

// A warm decode takes its whole peak (decoded buffer and resampled copy) out of the room
// the budget leaves before it decodes a frame: a file whose final buffer would fit but
// whose decode would not is not decoded, so warming never holds more than the budget.
TEST_F(PcmCacheTest, WarmDecodeStartsOnlyWhenItsWholePeakFitsInTheRoomLeft) {
  const std::string path = dir_ / "low.mp3";
  std::filesystem::copy_file(fixture("s22_mono_880hz_1s.mp3"), path);
  auto status = statAudioFile(path);
  ASSERT_TRUE(status.ok());
  const int64_t peak = warmPeakBytes(path, 22050, 44100);
  const int64_t output = int64_t{44100} * kFrameBytes;
  struct Case {
    const char* name;
    int64_t held;  // bytes some other buffer holds in the cache already
    int64_t budget;
    bool warmed;
  };
  const Case cases[] = {
      {"peak_fits_exactly", 0, peak, true},
      {"output_fits_but_not_the_peak", 0, peak - 1, false},
      {"peak_fits_beside_a_held_buffer", 1000, peak + 1000, true},
      {"held_buffer_leaves_too_little", 1000, peak + 999, false},
  };
  for (const Case& c : cases) {
    PcmCache cache(c.budget);
    if (c.held > 0) {
      ASSERT_TRUE(cache.putIfRoom("other", FileStatus{1, 1}, bytesOf(static_cast<size_t>(c.held))));
    }
    const int64_t framesBefore = mpegFramesDecoded();
    auto failure = warmPCMDataInto(cache, path);
    EXPECT_EQ(cache.contains(path, *status), c.warmed) << c.name;
    EXPECT_EQ(cache.reservedBytes(), 0) << c.name << ": the room set aside is given back";
    if (c.warmed) {
      EXPECT_FALSE(failure) << c.name << ": " << failure->message;
      EXPECT_EQ(cache.bytes(), c.held + output) << c.name;
    } else {
      ASSERT_TRUE(failure) << c.name;
      EXPECT_EQ(failure->message, "decoding would take " + std::to_string(peak) + " bytes, more than it may") << c.name;
      EXPECT_EQ(mpegFramesDecoded(), framesBefore) << c.name << ": not a frame decoded";
      EXPECT_EQ(cache.bytes(), c.held) << c.name;
    }
  }
}

// A small, long, low-bitrate file decodes to far more than its size: 30 minutes at
// 8 kbps (1.8 MB) make 317 MB at the output rate, more than the whole default budget,
// and warming used to decode it (~400 MB at the peak) only to find it did not fit. The
// same at a tenth of the scale, to keep the test quick: 3 minutes at 8 kbps (180 KB)
// make 31.8 MB, against a 25.6 MiB budget. It is not decoded at all now, while a play
// of it still decodes and plays it beyond the budget, as any play may.
TEST_F(PcmCacheTest, LongLowBitrateFileIsNotDecodedByWarmingButStillLoadsForAPlay) {
  constexpr int kSeconds = 180;
  const std::string path = dir_ / "long_8kbps.mp3";
  const std::string make = "ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=8000:duration=" +
                           std::to_string(kSeconds) + " -ac 1 -c:a libmp3lame -b:a 8k -id3v2_version 0 " +
                           "-map_metadata -1 '" + path + "'";
  ASSERT_EQ(std::system(make.c_str()), 0);
  ASSERT_LT(std::filesystem::file_size(path), 200'000u);
  auto status = statAudioFile(path);
  ASSERT_TRUE(status.ok());

  PcmCache cache(kDefaultPcmCacheBudgetBytes / 10);
  const int64_t framesBefore = mpegFramesDecoded();
  auto failure = warmPCMDataInto(cache, path);
  ASSERT_TRUE(failure);
  EXPECT_TRUE(failure->message.ends_with("more than it may")) << failure->message;
  EXPECT_EQ(mpegFramesDecoded(), framesBefore) << "warming decoded the file";
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.bytes(), 0);
  EXPECT_EQ(cache.reservedBytes(), 0);

  // The play's load, through the process-wide cache with its budget lowered the same
  // way: decoded in full, at the output rate, and handed out.
  PcmCache& shared = audioDecodeCache();
  const int64_t budget = shared.budgetBytes();
  shared.setBudgetBytes(budget / 10);
  auto pcm = loadPCMData(path);
  shared.setBudgetBytes(budget);
  ASSERT_TRUE(pcm.ok()) << pcm.error().message;
  EXPECT_EQ((*pcm)->size(), size_t{kSeconds} * kOutputRate * kFrameBytes);
  EXPECT_GT(static_cast<int64_t>((*pcm)->size()), budget / 10);
  EXPECT_GT(mpegFramesDecoded(), framesBefore);
}

}  // namespace
}  // namespace corvane
