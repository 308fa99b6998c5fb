#include "audio/synced_start.h"

#include <algorithm>

#include "audio/pcm.h"

namespace corvane {

namespace {

// Whole frames in `us` microseconds at the output rate, rounded to the nearest.
int64_t framesIn(int64_t us) { return (us * kOutputRate + 500'000) / 1'000'000; }

}  // namespace

AlignedStart alignedStart(int64_t dataLength, int64_t offsetBytes, bool loop, int64_t leadUs) {
  const int64_t length = std::max<int64_t>(dataLength - dataLength % kFrameBytes, 0);
  int64_t offset = std::clamp<int64_t>(offsetBytes - offsetBytes % kFrameBytes, 0, length);
  if (leadUs >= 0) return AlignedStart{framesIn(leadUs) * kFrameBytes, offset};
  const int64_t missed = framesIn(-leadUs) * kFrameBytes;
  if (loop && length > 0) return AlignedStart{0, (offset + missed % length) % length};
  return AlignedStart{0, std::min(offset + missed, length)};
}

}  // namespace corvane
