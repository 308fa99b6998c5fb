// The arithmetic the audio code shares: frame access, linear resampling, volume
// scaling, and conversions between bytes, milliseconds and positions.
#include <algorithm>
#include <cmath>
#include <limits>

#include "audio/pcm.h"

namespace corvane {

namespace {

// std::round rounds halves away from zero, which is the rounding every sample uses.
int64_t roundHalfAwayFromZero(double value) { return static_cast<int64_t>(std::round(value)); }

}  // namespace

// Cuts off trailing bytes that do not make a whole frame; with 4-byte frames, 10 bytes become 8.
void trimPartialFrame(std::vector<uint8_t>& data) { data.resize(data.size() - data.size() % kFrameBytes); }

std::span<const uint8_t> trimPartialFrame(std::span<const uint8_t> data) {
  return data.first(data.size() - data.size() % kFrameBytes);
}

// The low byte comes first, and the unsigned 16-bit value is reread as signed, so the bytes ff ff
// read as -1.
int16_t binaryValueAt(std::span<const uint8_t> bytes) {
  return static_cast<int16_t>(static_cast<uint16_t>(bytes[0] | (bytes[1] << 8)));
}

void writeBinaryValue(std::span<uint8_t> bytes, int16_t value) {
  auto bits = static_cast<uint16_t>(value);
  bytes[0] = static_cast<uint8_t>(bits & 0xff);
  bytes[1] = static_cast<uint8_t>(bits >> 8);
}

StereoFrame readStereoFrame(std::span<const uint8_t> data, size_t frameIndex) {
  auto frame = data.subspan(frameIndex * kFrameBytes, kFrameBytes);
  return {binaryValueAt(frame), binaryValueAt(frame.subspan(2))};
}

void writeStereoFrame(std::span<uint8_t> data, size_t frameIndex, int16_t left, int16_t right) {
  auto frame = data.subspan(frameIndex * kFrameBytes, kFrameBytes);
  writeBinaryValue(frame, left);
  writeBinaryValue(frame.subspan(2), right);
}

// t = 0 gives a and t = 1 gives b; for a = 100, b = 101, t = 0.5, the value 100.5 rounds to 101.
int16_t lerpSample(int16_t a, int16_t b, double t) {
  double value = static_cast<double>(a) + (static_cast<double>(b) - static_cast<double>(a)) * t;
  return static_cast<int16_t>(roundHalfAwayFromZero(value));
}

// Bad inputs or equal rates return the count unchanged. Otherwise 1000 frames going from 48000 to
// 44100 give 918.75, which rounds to 919, and the floor of 1 keeps a single frame from 48000 to
// 8000 (1/6 rounds to 0) from vanishing.
int64_t resampledFrameCount(int64_t sourceFrames, int sourceRate, int targetRate) {
  if (sourceFrames < 1 || sourceRate < 1 || targetRate < 1 || sourceRate == targetRate) return sourceFrames;
  const int64_t targetFrames = roundHalfAwayFromZero(static_cast<double>(sourceFrames) *
                                                     static_cast<double>(targetRate) / static_cast<double>(sourceRate));
  return std::max<int64_t>(targetFrames, 1);
}

// Output frame i reads source position i × sourceRate ÷ targetRate. A position on or past the last
// source frame has no next frame to blend with, so it repeats the last frame.
std::vector<uint8_t> resamplePCM16Stereo(std::span<const uint8_t> data, int sourceRate, int targetRate) {
  auto input = trimPartialFrame(data);
  if (sourceRate < 1 || targetRate < 1 || input.empty() || sourceRate == targetRate) {
    return {input.begin(), input.end()};
  }
  const size_t sourceFrames = input.size() / kFrameBytes;
  const int64_t targetFrames = resampledFrameCount(static_cast<int64_t>(sourceFrames), sourceRate, targetRate);
  std::vector<uint8_t> output(static_cast<size_t>(targetFrames) * kFrameBytes);

  // A single source frame cannot be interpolated, so it is copied into every output frame.
  if (sourceFrames == 1) {
    for (size_t i = 0; i < static_cast<size_t>(targetFrames); ++i) {
      std::copy_n(input.begin(), kFrameBytes, output.begin() + static_cast<ptrdiff_t>(i * kFrameBytes));
    }
    return output;
  }
  const StereoFrame last = readStereoFrame(input, sourceFrames - 1);
  for (size_t i = 0; i < static_cast<size_t>(targetFrames); ++i) {
    // For example, going from 22050 to 44100, output frame 3 lands at 1.5, halfway between source
    // frames 1 and 2.
    double position = static_cast<double>(i) * static_cast<double>(sourceRate) / static_cast<double>(targetRate);
    auto index = static_cast<size_t>(position);
    if (index < sourceFrames - 1) {
      double frac = position - static_cast<double>(index);
      StereoFrame a = readStereoFrame(input, index);
      StereoFrame b = readStereoFrame(input, index + 1);
      writeStereoFrame(output, i, lerpSample(a.left, b.left, frac), lerpSample(a.right, b.right, frac));
    } else {
      writeStereoFrame(output, i, last.left, last.right);
    }
  }
  return output;
}

void applyVolumePCM16Stereo(std::span<uint8_t> data, double volume) {
  // Full volume never touches the data: playback at 1 writes the shared buffer as is.
  if (volume >= 0.999) return;
  // The loop stops at `offset + 1 < size`, which leaves a trailing odd byte untouched. At volume
  // 0.5, a sample of 1001 becomes 500.5 and rounds to 501.
  for (size_t offset = 0; offset + 1 < data.size(); offset += 2) {
    auto sample = data.subspan(offset, 2);
    int64_t scaled = roundHalfAwayFromZero(static_cast<double>(binaryValueAt(sample)) * volume);
    // Volumes in 0..1 always fit; the low 16 bits are written whatever the caller passed.
    writeBinaryValue(sample, static_cast<int16_t>(static_cast<uint16_t>(scaled & 0xffff)));
  }
}

// Whole frames only, with the milliseconds truncated, so a leftover partial frame adds nothing.
int64_t durationMillisecondsFromPCM(int64_t dataLength) {
  if (dataLength <= 0) return 0;
  int64_t frames = dataLength / kFrameBytes;
  if (frames == 0) return 0;
  return frames * 1000 / kOutputRate;
}

// When looping, 2500 ms into a 1000 ms track gives 500; without looping it clamps to 1000.
int64_t normalizeTrackPositionMs(int64_t positionMs, int64_t durationMs, bool loop) {
  if (positionMs < 0) return 0;
  if (durationMs <= 0) return 0;
  if (loop) return positionMs % durationMs;
  return std::min(positionMs, durationMs);
}

// The byte offset always lands on a frame boundary and never passes `dataLength`. Without looping,
// an offset at or past the truncated duration gives `dataLength`, the end of the data.
int64_t pcmOffsetBytesFromMilliseconds(int64_t dataLength, int64_t offsetMs, bool loop) {
  if (dataLength <= 0 || offsetMs <= 0) return 0;
  int64_t totalFrames = dataLength / kFrameBytes;
  if (totalFrames == 0) return 0;
  int64_t totalDurationMs = totalFrames * 1000 / kOutputRate;
  if (totalDurationMs == 0) return 0;
  if (loop) {
    offsetMs %= totalDurationMs;
  } else if (offsetMs >= totalDurationMs) {
    return dataLength;
  }
  // Wrapping arithmetic as the offsets are defined: a huge offset that overflows counts as 0.
  auto wrappingMul = [](int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
  };
  // The division truncates toward the earlier frame, and a product that wrapped negative falls
  // back to 0 through the check below.
  int64_t frameOffset = wrappingMul(offsetMs, kOutputRate) / 1000;
  if (frameOffset < 0) frameOffset = 0;
  int64_t byteOffset = wrappingMul(frameOffset, kFrameBytes);
  if (byteOffset < 0) byteOffset = 0;
  return std::min(byteOffset, dataLength);
}

// The result is always within 0..1.
double clampAudioVolume(double volume) {
  // NaN never reaches the scaling loop, where rounding it would be undefined.
  if (std::isnan(volume) || volume < 0) return 0;
  if (volume > 1) return 1;
  return volume;
}

}  // namespace corvane
