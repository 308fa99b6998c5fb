#pragma once
// Lining a synced track up with local time: the output is told the instant at which
// the data at the track's start offset must leave it, and works out, when it is about
// to write its first byte, how much silence comes first or how much audio was missed.
#include <chrono>
#include <cstdint>
#include <optional>

namespace corvane {

/// When set: the instant (steady clock) at which the data at the track's start offset
/// leaves the output. Later data leaves it correspondingly later.
using OutputAlignment = std::optional<std::chrono::steady_clock::time_point>;

struct AlignedStart {
  int64_t silenceBytes = 0;  ///< written before the data
  int64_t offsetBytes = 0;   ///< where the data begins (frame-aligned, at most its length)
};

/// `leadUs`: from the moment the first written byte leaves the output (the write's
/// time plus the output's latency) to the aligned instant. Ahead (≥ 0): that much
/// silence, then the data from `offsetBytes`. Behind: the data from `offsetBytes` plus
/// the time missed, wrapped for a looping track, the end of the data for another.
AlignedStart alignedStart(int64_t dataLength, int64_t offsetBytes, bool loop, int64_t leadUs);

}  // namespace corvane
