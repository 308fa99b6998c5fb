#pragma once
// The server clock: the offset between the relay's clock and ours, estimated from the
// "server_now_ms" of every answer. A sample is the relay's time when it wrote the
// answer, read here some time later: an answer that waited (a service answer queued
// behind a busy receiver, a slow network) makes the relay look behind, never ahead. So
// the estimate is the largest offset among the samples of the last minute, the one that
// waited least; a relay clock that really went back is followed once its older samples
// have left the window. Thread-safe; its mutex is a leaf.
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace corvane {

/// Local Unix milliseconds; tests inject their own.
using LocalClock = std::function<int64_t()>;

class ServerClock {
 public:
  explicit ServerClock(LocalClock localNowMs = {});  ///< empty: unixMillis
  /// How long a sample counts, and how many are kept at most.
  static constexpr int64_t kSampleWindowMs = 60'000;
  static constexpr size_t kMaxSamples = 512;

  /// Values below 1 are ignored.
  void updateServerTime(int64_t serverNowMs);
  int64_t currentEstimatedServerMs();
  int64_t localTimeFromServerMs(int64_t serverMs);
  int64_t localNowMs() const;
  int64_t offsetMs();

 private:
  LocalClock localNowMs_;
  struct Sample {
    int64_t takenAtLocalMs;
    int64_t offsetMs;
  };
  std::mutex mu_;
  std::deque<Sample> samples_;  // in arrival order
  int64_t serverOffsetMs_ = 0;  // the largest offset among samples_, 0 before the first
};

}  // namespace corvane
