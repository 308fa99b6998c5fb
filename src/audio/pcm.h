#pragma once
// The PCM pipeline: MP3 file → one immutable buffer in the output format
// (44 100 Hz, two interleaved channels, signed 16-bit little-endian, 4-byte frames),
// cached per path, plus the small arithmetic the audio code shares.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "audio/pcm_buffer.h"
#include "common/error.h"

namespace corvane {

inline constexpr int kOutputRate = 44100;
inline constexpr int kFrameBytes = 4;

/// Decoded audio, shared read-only between the cache, tracks and output streams
/// (pcm_buffer.h: its length is known at once, its bytes may still be decoding).
using PcmBuffer = std::shared_ptr<const PcmData>;

/// The file's audio at the output rate, from the cache while still valid. A file at the
/// output rate comes back as soon as its frame headers are read (which gives its exact
/// length) and decodes in the background while it is played; one that must be
/// resampled comes back whole. Failures to open or read the stream are returned here; a
/// failure later in the decode reaches the readers of the buffer.
Result<PcmBuffer> loadPCMData(const std::string& audioPath);
/// Queues the file for decoding into the cache by the low-priority warm pool
/// (pcm_warm_pool.h); failures are not reported.
void warmPCMData(const std::string& audioPath);

/// Frames `resamplePCM16Stereo` makes of `sourceFrames` frames (unchanged when no
/// conversion is done).
int64_t resampledFrameCount(int64_t sourceFrames, int sourceRate, int targetRate);
std::vector<uint8_t> resamplePCM16Stereo(std::span<const uint8_t> data, int sourceRate, int targetRate);
void applyVolumePCM16Stereo(std::span<uint8_t> data, double volume);
int64_t pcmOffsetBytesFromMilliseconds(int64_t dataLength, int64_t offsetMs, bool loop);
int64_t durationMillisecondsFromPCM(int64_t dataLength);
int64_t normalizeTrackPositionMs(int64_t positionMs, int64_t durationMs, bool loop);
double clampAudioVolume(double volume);

/// Bytes at the output rate for one minute of audio.
inline constexpr int64_t kBytesPerMinute = int64_t{kOutputRate} * kFrameBytes * 60;

/// Drops the last (length mod 4) bytes, so only whole frames remain.
void trimPartialFrame(std::vector<uint8_t>& data);
/// The whole frames of `data` (the view ends before a partial frame).
std::span<const uint8_t> trimPartialFrame(std::span<const uint8_t> data);

/// One little-endian signed 16-bit sample at the start of `bytes` (at least 2 bytes).
int16_t binaryValueAt(std::span<const uint8_t> bytes);
void writeBinaryValue(std::span<uint8_t> bytes, int16_t value);

struct StereoFrame {
  int16_t left = 0;
  int16_t right = 0;
  bool operator==(const StereoFrame&) const = default;
};
/// The two samples of frame `frameIndex` (bytes 4×frameIndex to 4×frameIndex+3).
StereoFrame readStereoFrame(std::span<const uint8_t> data, size_t frameIndex);
void writeStereoFrame(std::span<uint8_t> data, size_t frameIndex, int16_t left, int16_t right);

/// a + (b − a) × t in double precision, rounded half away from zero.
int16_t lerpSample(int16_t a, int16_t b, double t);

}  // namespace corvane
