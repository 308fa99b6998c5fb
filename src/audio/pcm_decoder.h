#pragma once
// The MP3 decoder behind the PCM pipeline: libmpg123 kept at the edge, so the rest of
// the audio code only sees interleaved stereo 16-bit samples and a rate.
#include <cstdint>
#include <vector>

#include "common/error.h"

namespace corvane {

/// The largest MP3 file we read: over an hour at 320 kbps is ~150 MiB, so anything past
/// this is not a sound effect or a song but a mistake (or a file still growing), and
/// decoding it whole would take gigabytes of memory.
inline constexpr int64_t kMaxMp3FileBytes = int64_t{512} * 1024 * 1024;

/// Samples per channel one byte of MPEG audio can carry at most: 8 × rate ÷ bitrate,
/// largest for the lowest bitrate at the highest rate of the low-rate extensions
/// (8 kbps at 24 kHz, Layers II and III). A header claiming more than file bytes ×
/// this is lying; free-format streams may exceed it, but only the reservation is
/// bounded by it, never the decode.
inline constexpr int64_t kMaxSamplesPerFileByte = 24;

struct DecodedPcm {
  /// Interleaved two-channel signed 16-bit little-endian samples (mono is doubled).
  std::vector<uint8_t> data;
  /// The stream's own rate in frames per second; 0 when no frame was decoded.
  int rate = 0;
};

/// Decodes the whole MP3 stream read incrementally from the open descriptor `fd`
/// (which stays open), reading at most kMaxMp3FileBytes. Gapless: files with a
/// LAME/Info header give exact lengths. The header's length only sizes the buffer,
/// within what the file's size can hold. Errors carry libmpg123's own texts; running
/// out of memory is an error too ("not enough memory to decode"), never an exception.
Result<DecodedPcm> decodeMp3(int fd);

/// Bytes to set aside for the output of a stream of `fileBytes` bytes that announces
/// `announcedSamples` samples per channel: the announcement, bounded by the file size.
size_t pcmReservationBytes(int64_t announcedSamples, int64_t fileBytes);

}  // namespace corvane
