// The shared PCM arithmetic: resampling, volume, offsets, durations, positions, clamping.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "audio/pcm.h"

namespace corvane {
namespace {

// Writes each frame at its frame index into a buffer of exactly frames × kFrameBytes bytes;
// bytesToFrames below is its inverse.
std::vector<uint8_t> framesToBytes(const std::vector<StereoFrame>& frames) {
  std::vector<uint8_t> data(frames.size() * kFrameBytes);
  for (size_t i = 0; i < frames.size(); ++i) writeStereoFrame(data, i, frames[i].left, frames[i].right);
  return data;
}

std::vector<StereoFrame> bytesToFrames(const std::vector<uint8_t>& data) {
  std::vector<StereoFrame> frames;
  // The integer division drops any trailing partial frame, so a 4003-byte buffer reads back as
  // 1000 frames.
  for (size_t i = 0; i < data.size() / kFrameBytes; ++i) frames.push_back(readStereoFrame(data, i));
  return frames;
}

std::vector<uint8_t> samplesToBytes(const std::vector<int16_t>& samples) {
  std::vector<uint8_t> data(samples.size() * 2);
  // Each sample takes two bytes at offset i × 2, little-endian as the first test pins down.
  for (size_t i = 0; i < samples.size(); ++i) writeBinaryValue(std::span(data).subspan(i * 2, 2), samples[i]);
  return data;
}

std::vector<int16_t> bytesToSamples(const std::vector<uint8_t>& data) {
  std::vector<int16_t> samples;
  // `i + 1 < size` stops before an odd trailing byte, so a lone byte is never read as half a
  // sample.
  for (size_t i = 0; i + 1 < data.size(); i += 2) samples.push_back(binaryValueAt(std::span(data).subspan(i, 2)));
  return samples;
}

TEST(PcmFrames, SamplesAreLittleEndianSignedAndFramesInterleaved) {
  std::vector<uint8_t> data(8, 0);
  // Frame 1 occupies bytes 4–7 only: 0x0102 is stored as 02 01 and −2 as fe ff, while frame 0
  // stays zero. The later write through the whole buffer touches only its first sample.
  writeStereoFrame(data, 1, 0x0102, -2);
  EXPECT_EQ(data, (std::vector<uint8_t>{0, 0, 0, 0, 0x02, 0x01, 0xfe, 0xff}));
  EXPECT_EQ(readStereoFrame(data, 1), (StereoFrame{0x0102, -2}));
  EXPECT_EQ(readStereoFrame(data, 0), (StereoFrame{0, 0}));
  writeBinaryValue(data, std::numeric_limits<int16_t>::min());
  EXPECT_EQ(binaryValueAt(data), std::numeric_limits<int16_t>::min());
}

// 4003 bytes hold 1000 four-byte frames, so 4000 remain. The span overload returns a shorter view,
// and the vector overload shrinks the vector in place. Three bytes hold no frame at all.
TEST(PcmFrames, PartialFrameIsDropped) {
  std::vector<uint8_t> data(4003, 1);
  EXPECT_EQ(trimPartialFrame(std::span<const uint8_t>(data)).size(), 4000u);
  trimPartialFrame(data);
  EXPECT_EQ(data.size(), 4000u);
  std::vector<uint8_t> tiny(3);
  trimPartialFrame(tiny);
  EXPECT_TRUE(tiny.empty());
}

TEST(PcmLerp, RoundsHalvesAwayFromZero) {
  struct Case {
    int16_t a, b;
    double t;
    int16_t expected;
  };
  // Each result is a + t·(b − a) rounded half away from zero: 0 to 3 at 0.5 is 1.5 → 2 and −1.5 →
  // −2; the full range at 0.5 is −0.5 → −1; 10.49 → 10; near t = 1 the value is 32766.93 → 32767,
  // still inside int16.
  for (const Case& c : {Case{0, 3, 0.5, 2}, Case{0, -3, 0.5, -2}, Case{-32768, 32767, 0.5, -1},
                        Case{100, 200, 0.0, 100}, Case{100, 200, 0.25, 125}, Case{10, 11, 0.49, 10},
                        Case{-32768, 32767, 0.999999, 32767}}) {
    EXPECT_EQ(lerpSample(c.a, c.b, c.t), c.expected) << c.a << " " << c.b << " " << c.t;
  }
}

// Doubling the rate puts output frames at input positions 0, 0.5, 1, 1.5, 2 and 2.5. Positions 2
// and 2.5 have no right-hand neighbour, so they repeat the last frame.
TEST(PcmResample, ThreeFramesAt22050BecomeSixFrames) {
  auto input = framesToBytes({{100, -100}, {200, -201}, {-300, 50}});
  auto output = bytesToFrames(resamplePCM16Stereo(input, 22050, 44100));
  EXPECT_EQ(output, (std::vector<StereoFrame>{
                        {100, -100},  // input frame 0
                        {150, -151},  // midpoint of 0–1, −150.5 rounded away from zero
                        {200, -201},  // input frame 1
                        {-50, -76},   // midpoint of 1–2
                        {-300, 50},   // past the last pair: copies of the last frame
                        {-300, 50},
                    }));
}

// The output count is sourceFrames × targetRate / sourceRate, rounded half away from zero and
// raised to at least one. One frame from 8000 to 44100 Hz gives 5.51 → 6, and two frames from
// 44100 to 8000 Hz give 0.36, which is raised to 1.
TEST(PcmResample, FrameCountsRoundHalvesAwayFromZeroAndNeverDropBelowOne) {
  struct Case {
    size_t sourceFrames;
    int sourceRate;
    int targetRate;
    size_t expectedFrames;
  };
  for (const Case& c : {Case{48000, 48000, 44100, 44100}, Case{22050, 22050, 44100, 44100},
                        Case{3, 88200, 44100, 2},  // 1.5 → 2
                        Case{5, 88200, 44100, 3},  // 2.5 → 3
                        Case{1, 88200, 44100, 1},  // 0.5 → 1
                        Case{1, 100000, 44100, 1}, Case{1, 8000, 44100, 6}, Case{2, 44100, 8000, 1}}) {
    std::vector<uint8_t> input(c.sourceFrames * kFrameBytes, 0);
    EXPECT_EQ(resamplePCM16Stereo(input, c.sourceRate, c.targetRate).size(), c.expectedFrames * kFrameBytes)
        << c.sourceFrames << " frames " << c.sourceRate << " → " << c.targetRate;
  }
}

TEST(PcmResample, DownsamplingInterpolatesBetweenNeighbours) {
  // A ramp stays a ramp: output frame i lies at input position i × 48 000 / 44 100.
  std::vector<StereoFrame> ramp;
  for (int i = 0; i < 48000; ++i) {
    ramp.push_back({static_cast<int16_t>(i % 30000), static_cast<int16_t>(-(i % 30000))});
  }
  auto output = bytesToFrames(resamplePCM16Stereo(framesToBytes(ramp), 48000, 44100));
  ASSERT_EQ(output.size(), 44100u);
  // These indices map to positions below 30000, where the ramp wraps. For 27000 the position is
  // 29387.8, so no neighbour pair straddles the wrap.
  for (size_t i : {0u, 1u, 2u, 100u, 12345u, 27000u}) {
    double position = static_cast<double>(i) * 48000.0 / 44100.0;
    auto expected = static_cast<int16_t>(std::round(position));
    EXPECT_EQ(output[i].left, expected) << i;
    EXPECT_EQ(output[i].right, -expected) << i;
  }
}

// With no second frame to interpolate toward, every output frame copies the only input frame: two
// frames when the rate doubles, six at 8000 → 44100 Hz.
TEST(PcmResample, OneFrameIsRepeated) {
  auto output = bytesToFrames(resamplePCM16Stereo(framesToBytes({{1234, -4321}}), 22050, 44100));
  EXPECT_EQ(output, (std::vector<StereoFrame>{{1234, -4321}, {1234, -4321}}));
  output = bytesToFrames(resamplePCM16Stereo(framesToBytes({{7, 8}}), 8000, 44100));
  EXPECT_EQ(output, std::vector<StereoFrame>(6, StereoFrame{7, 8}));
}

TEST(PcmResample, UnusableRatesAndEqualRatesReturnTheTrimmedData) {
  auto data = framesToBytes({{1, 2}, {3, 4}});
  auto odd = data;
  odd.push_back(9);
  struct Case {
    int sourceRate, targetRate;
  };
  // Equal rates, or a rate of zero or below, skip resampling. The 9-byte input only loses its odd
  // byte and comes back as the 8 original bytes.
  for (const Case& c : {Case{44100, 44100}, Case{0, 44100}, Case{-1, 44100}, Case{48000, 0}}) {
    EXPECT_EQ(resamplePCM16Stereo(odd, c.sourceRate, c.targetRate), data) << c.sourceRate << " → " << c.targetRate;
  }
  // Valid rates with less than one whole frame produce nothing, so the minimum of one output frame
  // does not apply.
  EXPECT_TRUE(resamplePCM16Stereo(std::vector<uint8_t>(3), 22050, 44100).empty());
}

TEST(PcmVolume, ScalesEverySampleWithHalvesAwayFromZero) {
  struct Case {
    double volume;
    std::vector<int16_t> input;
    std::vector<int16_t> expected;
  };
  for (const Case& c : {
           // Each sample is multiplied and rounded half away from zero: 0.5 × 1 = 0.5 → 1, 0.5 ×
           // 32767 = 16383.5 → 16384, 0.999 × 3 = 2.997 → 3, and 0.25 × 6 = 1.5 → 2.
           Case{0.5, {3, -3, 1, -1}, {2, -2, 1, -1}},
           Case{0.999, {3, -3, 1, -1}, {3, -3, 1, -1}},
           Case{1, {32767, -32768}, {32767, -32768}},
           Case{0, {3, -3, 32767, -32768}, {0, 0, 0, 0}},
           Case{0.5, {32767, -32768}, {16384, -16384}},
           Case{0.998, {1000, -1000}, {998, -998}},
           Case{0.25, {6, -6, 2, -2}, {2, -2, 1, -1}},
       }) {
    auto data = samplesToBytes(c.input);
    applyVolumePCM16Stereo(data, c.volume);
    EXPECT_EQ(bytesToSamples(data), c.expected) << "volume " << c.volume;
  }
}

TEST(PcmVolume, TrailingOddByteIsLeftAlone) {
  auto data = samplesToBytes({4, -4});
  data.push_back(0x7f);
  applyVolumePCM16Stereo(data, 0.5);
  // 4 → 2 and −4 → −2 (fe ff), while the unpaired 0x7f byte is left as it was.
  EXPECT_EQ(data, (std::vector<uint8_t>{2, 0, 0xfe, 0xff, 0x7f}));
}

TEST(PcmOffsets, MillisecondsToFrameAlignedByteOffsets) {
  // Ten seconds at 44100 frames per second and 4 bytes per frame.
  const int64_t tenSeconds = 441000 * 4;
  struct Case {
    int64_t dataLength, offsetMs;
    bool loop;
    int64_t expected;
  };
  for (const Case& c : {
           // Milliseconds become floor(ms × 44.1) frames. Past the end, a non-looping offset
           // clamps to the data length, and a looping offset wraps modulo the duration (12500 →
           // 2500 ms → 441000 bytes). Negative offsets give 0. For 4411 frames at 50 ms the result
           // is 2205.5 → 2205 frames.
           Case{tenSeconds, 2500, false, 441000},
           Case{tenSeconds, 12500, false, tenSeconds},
           Case{tenSeconds, 12500, true, 441000},
           Case{tenSeconds, 10000, false, tenSeconds},
           Case{tenSeconds, 10000, true, 0},
           Case{tenSeconds, 0, false, 0},
           Case{tenSeconds, -5, true, 0},
           Case{tenSeconds, 1, false, 176},  // 44.1 frames round down to 44
           Case{tenSeconds, std::numeric_limits<int64_t>::max(), false, tenSeconds},
           // max mod 10 000 = 5 807 ms → 256 088 frames
           Case{tenSeconds, std::numeric_limits<int64_t>::max(), true, 256088 * 4},
           Case{0, 100, false, 0},
           Case{3, 100, false, 0},           // no whole frame
           Case{44 * 4, 100, true, 0},       // shorter than a millisecond
           Case{4411 * 4, 50, false, 2205 * 4},
       }) {
    EXPECT_EQ(pcmOffsetBytesFromMilliseconds(c.dataLength, c.offsetMs, c.loop), c.expected)
        << c.dataLength << " bytes, " << c.offsetMs << " ms, loop " << c.loop;
  }
}

TEST(PcmDurations, TruncateToWholeMilliseconds) {
  struct Case {
    int64_t dataLength, expectedMs;
  };
  // Duration is whole frames × 1000 / 44100, truncated: 44099 frames give 999.98 → 999 ms. A
  // trailing partial frame adds nothing, and negative lengths give 0.
  for (const Case& c : {Case{0, 0}, Case{-4, 0}, Case{3, 0}, Case{44099 * 4, 999}, Case{44100 * 4, 1000},
                        Case{44100 * 4 + 3, 1000}, Case{kBytesPerMinute, 60000}}) {
    EXPECT_EQ(durationMillisecondsFromPCM(c.dataLength), c.expectedMs) << c.dataLength;
  }
  // 44100 frames × 4 bytes × 60 seconds.
  EXPECT_EQ(kBytesPerMinute, 10'584'000);
}

TEST(PcmPositions, NormalizedIntoTheTrackRange) {
  struct Case {
    int64_t positionMs, durationMs;
    bool loop;
    int64_t expected;
  };
  // A negative position or a duration of zero or below gives 0. Otherwise a looping position wraps
  // modulo the duration (2500 → 500, 1000 → 0), and a non-looping one clamps to it, so 1000 stays
  // 1000.
  for (const Case& c : {Case{-1, 1000, false, 0}, Case{-1, 1000, true, 0}, Case{500, 0, false, 0},
                        Case{500, -3, true, 0}, Case{500, 1000, false, 500}, Case{2500, 1000, false, 1000},
                        Case{2500, 1000, true, 500}, Case{1000, 1000, true, 0}, Case{1000, 1000, false, 1000}}) {
    EXPECT_EQ(normalizeTrackPositionMs(c.positionMs, c.durationMs, c.loop), c.expected)
        << c.positionMs << " in " << c.durationMs << " loop " << c.loop;
  }
}

TEST(PcmVolumeClamp, KeepsVolumesBetweenZeroAndOne) {
  struct Case {
    double volume, expected;
  };
  // Volumes are confined to [0, 1]: each infinity lands on the nearer bound, and NaN is treated as
  // 0.
  for (const Case& c : {Case{-0.5, 0}, Case{0, 0}, Case{0.3, 0.3}, Case{1, 1}, Case{1.5, 1},
                        Case{std::numeric_limits<double>::infinity(), 1},
                        Case{-std::numeric_limits<double>::infinity(), 0},
                        Case{std::numeric_limits<double>::quiet_NaN(), 0}}) {
    EXPECT_EQ(clampAudioVolume(c.volume), c.expected) << c.volume;
  }
}

}  // namespace
}  // namespace corvane
