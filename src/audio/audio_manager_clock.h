#pragma once
// Time for the audio manager: the position clock, fade steps and end watchers read
// it and sleep on it, so tests can drive all three with a hand-moved clock.
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace corvane {

/// A one-shot flag that any number of sleepers observe: fades end on it, watchers
/// end on the manager's shutdown signal.
class CancelSignal {
 public:
  void signal();
  bool isSet() const;
  /// Sleeps until `deadline` on the steady clock; true when signalled first (or before).
  bool waitUntil(std::chrono::steady_clock::time_point deadline);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

using CancelSignalPtr = std::shared_ptr<CancelSignal>;

class AudioClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~AudioClock() = default;
  virtual TimePoint now() = 0;
  /// Wall-clock time now, in nanoseconds since the Unix epoch: synced starts are given
  /// in it and placed on the steady clock by reading both together.
  virtual int64_t unixNowNs() = 0;
  /// Sleeps until `deadline` on this clock; true when `cancel` was signalled first.
  virtual bool sleepUntil(TimePoint deadline, CancelSignal& cancel) = 0;
};

/// The real clock: std::chrono::steady_clock.
std::shared_ptr<AudioClock> steadyAudioClock();

}  // namespace corvane
