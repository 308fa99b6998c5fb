// Decoding the MP3 fixtures: exact lengths, byte-identical output to the mpg123 program
// (same library, gapless), mono doubled, and the rate conversion of loadPCMData.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <span>

#include "audio/pcm.h"
#include "audio/pcm_decoder.h"
#include "mp3_header_patch.h"
#include "not_audio_files.h"
#include "temp_dir.h"

namespace corvane {
namespace {

std::string fixture(const std::string& name) { return std::string(CORVANE_SOURCE_DIR) + "/tests/fixtures/mp3/" + name; }

// What the mpg123 program decodes: raw signed 16-bit stereo at the file's own rate.
std::vector<uint8_t> mpg123Program(const std::string& path) {
  std::string command = "mpg123 -q -s --stereo '" + path + "' 2>/dev/null";
  std::vector<uint8_t> out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  uint8_t buffer[65536];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.insert(out.end(), buffer, buffer + n);
  ::pclose(pipe);
  return out;
}

Result<DecodedPcm> decodeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error{"cannot open " + path};
  auto result = decodeMp3(fd);
  ::close(fd);
  return result;
}

// Tone frequency from the left channel's rising crossings over whole periods; the
// hysteresis keeps low-level noise in silent stretches from counting.
double toneFrequency(std::span<const uint8_t> pcm) {
  constexpr int kHysteresis = 200;
  size_t frames = pcm.size() / kFrameBytes;
  size_t first = 0, last = 0, crossings = 0;
  bool low = false;
  for (size_t i = 0; i < frames; ++i) {
    int sample = readStereoFrame(pcm, i).left;
    if (sample < -kHysteresis) low = true;
    if (low && sample > kHysteresis) {
      low = false;
      if (crossings++ == 0) first = i;
      last = i;
    }
  }
  if (crossings < 2) return 0;
  return static_cast<double>(crossings - 1) * kOutputRate / static_cast<double>(last - first);
}

struct FixtureCase {
  std::string file;
  int rate;
  size_t sourceFrames;  // at the file's own rate
  size_t outputFrames;  // after conversion to 44 100 Hz
  double toneHz;
};

void PrintTo(const FixtureCase& c, std::ostream* os) { *os << c.file; }

const FixtureCase kFixtures[] = {
    {"s44_stereo_440hz_1500ms.mp3", 44100, 66150, 66150, 440},
    {"s22_mono_880hz_1s.mp3", 22050, 22050, 44100, 880},
    {"s48_stereo_1000hz_1s.mp3", 48000, 48000, 44100, 1000},
};

class PcmFixtureDecode : public ::testing::TestWithParam<FixtureCase> {};

TEST_P(PcmFixtureDecode, MatchesTheMpg123ProgramByteForByte) {
  const auto& c = GetParam();
  auto decoded = decodeFile(fixture(c.file));
  ASSERT_TRUE(decoded.ok()) << decoded.error().message;
  EXPECT_EQ(decoded->rate, c.rate);
  EXPECT_EQ(decoded->data.size(), c.sourceFrames * kFrameBytes);
  auto reference = mpg123Program(fixture(c.file));
  ASSERT_FALSE(reference.empty()) << "the mpg123 program (package mpg123) is needed for this comparison";
  EXPECT_TRUE(decoded->data == reference) << "decoded " << decoded->data.size() << " bytes, mpg123 gave "
                                          << reference.size();
}

TEST_P(PcmFixtureDecode, LoadsAtTheOutputRateWithTheTonePreserved) {
  const auto& c = GetParam();
  auto pcm = loadPCMData(fixture(c.file));
  ASSERT_TRUE(pcm.ok()) << pcm.error().message;
  EXPECT_EQ((*pcm)->size(), c.outputFrames * kFrameBytes);
  EXPECT_NEAR(toneFrequency((*pcm)->wholeBytes()), c.toneHz, c.toneHz * 0.01);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, PcmFixtureDecode, ::testing::ValuesIn(kFixtures),
                         [](const auto& info) { return info.param.file.substr(0, info.param.file.find('_', 4)); });

TEST(PcmDecode, MonoStreamYieldsTwoEqualChannels) {
  auto decoded = decodeFile(fixture("s22_mono_880hz_1s.mp3"));
  ASSERT_TRUE(decoded.ok()) << decoded.error().message;
  size_t silent = 0;
  for (size_t i = 0; i < decoded->data.size() / kFrameBytes; ++i) {
    auto frame = readStereoFrame(decoded->data, i);
    ASSERT_EQ(frame.left, frame.right) << "frame " << i;
    silent += frame.left == 0;
  }
  EXPECT_LT(silent, decoded->data.size() / kFrameBytes / 10);
}

TEST(PcmDecode, FileWithoutInfoHeaderDecodesWithEncoderPadding) {
  const std::string path = fixture("s44_noinfo_440hz_1s.mp3");
  auto pcm = loadPCMData(path);
  ASSERT_TRUE(pcm.ok()) << pcm.error().message;
  // Without the header nothing tells the decoder to cut the encoder's delay and padding.
  EXPECT_GT((*pcm)->size(), size_t{44100} * kFrameBytes);
  EXPECT_EQ((*pcm)->size() % (1152 * kFrameBytes), 0u);
  EXPECT_TRUE(**pcm == mpg123Program(path));
  EXPECT_NEAR(toneFrequency((*pcm)->wholeBytes()), 440, 440 * 0.01);
}

// Bytes that hold no MPEG audio decode to nothing: the decoder itself says so with an
// empty buffer, and a load fails, as a WAV file named like an MP3 always did (with the
// decoder's own text), instead of yielding a track that ends at once.
TEST(PcmDecode, InputWithoutMpegAudioFailsToLoad) {
  testing::TempDir dir;
  const std::string wav = dir / "tone.wav";
  ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:duration=1 -ac 2 '" + wav + "'")
                            .c_str()),
            0);
  struct Case {
    std::string name, content, error;  // error: the text after "<path>" or the whole text
  };
  const Case cases[] = {
      {"empty.mp3", "", "no MPEG audio found"},
      {"text.mp3", "this is not audio at all\n", "no MPEG audio found"},
      {"picture.mp3", testing::smallPng(), "no MPEG audio found"},
      {"noise.mp3", testing::randomBytes(64 * 1024), "no MPEG audio found"},
      {"wave.mp3", testing::readText(wav), "Failed to find valid MPEG data within limit on resync. (code 28)"},
  };
  for (const Case& c : cases) {
    const std::string path = dir / c.name;
    testing::writeText(path, c.content);
    auto decoded = decodeFile(path);
    if (decoded.ok()) {
      EXPECT_TRUE(decoded->data.empty()) << c.name;
    }
    auto pcm = loadPCMData(path);
    ASSERT_FALSE(pcm.ok()) << c.name << ": " << (*pcm)->size() << " bytes";
    if (c.error.starts_with("no ")) {
      EXPECT_EQ(pcm.error().message, "decode " + path + ": " + c.error) << c.name;
    } else {
      EXPECT_EQ(pcm.error().message, c.error) << c.name;
    }
  }
}

TEST(PcmDecode, TruncatedFileDecodesWhatItHolds) {
  testing::TempDir dir;
  std::string whole = testing::readText(fixture("s44_stereo_440hz_1500ms.mp3"));
  testing::writeText(dir / "half.mp3", whole.substr(0, whole.size() / 2));
  auto pcm = loadPCMData(dir / "half.mp3");
  ASSERT_TRUE(pcm.ok()) << pcm.error().message;
  EXPECT_GT((*pcm)->size(), 0u);
  EXPECT_LT((*pcm)->size(), size_t{66150} * kFrameBytes);
  EXPECT_EQ((*pcm)->size() % kFrameBytes, 0u);
}

TEST(PcmDecode, FilesThatCannotBeReadFailWithTheSystemText) {
  testing::TempDir dir;
  auto missing = loadPCMData(dir / "missing.mp3");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "stat " + (dir / "missing.mp3") + ": No such file or directory");
  auto folder = loadPCMData(dir.path());
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().message, "read " + dir.path() + ": Is a directory");
}

// A header's length is only a hint: claims far beyond what the file can hold (which
// used to size the buffer and end the process with bad_alloc) decode what is there.
TEST(PcmDecode, InfoHeaderClaimingHugeFrameCountDecodesWhatTheFileHolds) {
  testing::TempDir dir;
  const std::string whole = testing::readText(fixture("s44_stereo_440hz_1500ms.mp3"));
  for (uint32_t frames : {0xFFFFFFFFu, 200000000u}) {
    SCOPED_TRACE(frames);
    const std::string path = dir / ("claims_" + std::to_string(frames) + ".mp3");
    testing::writeText(path, testing::withClaimedFrameCount(whole, frames));
    auto decoded = decodeFile(path);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message;
    EXPECT_EQ(decoded->rate, 44100);
    // The claimed end lies far beyond the data, so the encoder padding stays in.
    EXPECT_GE(decoded->data.size(), size_t{66150} * kFrameBytes);
    EXPECT_LE(decoded->data.capacity(), whole.size() * kMaxSamplesPerFileByte * kFrameBytes);
    auto pcm = loadPCMData(path);
    ASSERT_TRUE(pcm.ok()) << pcm.error().message;
    EXPECT_NEAR(toneFrequency((*pcm)->wholeBytes()), 440, 440 * 0.01);
  }
}

TEST(PcmDecode, ReservationNeverExceedsWhatTheFileCanHold) {
  struct Case {
    int64_t announcedSamples, fileBytes;
    size_t atMostBytes;
  };
  const size_t slack = 64 * 1024 + 2 * 1152 * 4;
  for (const Case& c : {Case{66150, 6000, 66150 * 4 + slack},
                        Case{int64_t{0xFFFFFFFF} * 1152, 6000, 6000 * 24 * 4 + slack},
                        Case{int64_t{200000000} * 1152, 1 << 20, (1 << 20) * 24 * 4 + slack},
                        Case{int64_t{1} << 60, int64_t{1} << 40, size_t(kMaxMp3FileBytes) * 24 * 4 + slack},
                        Case{0, 6000, 0}, Case{-1, 6000, 0}, Case{66150, 0, 0}}) {
    EXPECT_LE(pcmReservationBytes(c.announcedSamples, c.fileBytes), c.atMostBytes)
        << c.announcedSamples << " samples in " << c.fileBytes << " bytes";
  }
  EXPECT_EQ(pcmReservationBytes(66150, 6000), 66150 * 4 + slack) << "an honest header sizes the buffer exactly";
}

// Only regular files are read: a FIFO named like an MP3 used to block the caller in
// open() until some writer came along; a device would be read as if it were a file.
TEST(PcmDecode, OnlyRegularFilesAreOpenedAndNothingBlocks) {
  testing::TempDir dir;
  const std::string fifo = dir / "pipe.mp3";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const std::string device = dir / "device.mp3";
  ASSERT_EQ(::symlink("/dev/null", device.c_str()), 0);
  for (const std::string& path : {fifo, device}) {
    auto loading = std::async(std::launch::async, [path] { return loadPCMData(path); });
    if (loading.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      // Let the blocked open go, so the test can end.
      int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
      ADD_FAILURE() << "loading " << path << " blocked";
    }
    auto pcm = loading.get();
    ASSERT_FALSE(pcm.ok()) << path;
    EXPECT_EQ(pcm.error().message, "read " + path + ": not a regular file");
  }
}

}  // namespace
}  // namespace corvane
