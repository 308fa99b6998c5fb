#pragma once
// The MP3 decoder behind the PCM pipeline: libmpg123 kept at the edge, so the rest of
// the audio code only sees interleaved stereo 16-bit samples and a rate.
#include <cstdint>
#include <vector>

#include "common/error.h"

namespace corvane {

struct DecodedPcm {
  /// Interleaved two-channel signed 16-bit little-endian samples (mono is doubled).
  std::vector<uint8_t> data;
  /// The stream's own rate in frames per second; 0 when no frame was decoded.
  int rate = 0;
};

/// Decodes the whole MP3 stream read incrementally from the open descriptor `fd`
/// (which stays open). Gapless: files with a LAME/Info header give exact lengths.
/// Errors carry libmpg123's own texts.
Result<DecodedPcm> decodeMp3(int fd);

}  // namespace corvane
