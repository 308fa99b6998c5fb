/*
 * Implements the one-shot cancel flag on a mutex and condition variable, and the real steady-clock
 * AudioClock whose sleeps wait on that flag, handed out as a single shared instance.
 */
#include "audio/audio_manager_clock.h"

#include "common/clock.h"

namespace corvane {

void CancelSignal::signal() {
  {
    std::lock_guard lock(mu_);
    set_ = true;
  }
  // Notified after the lock is released; waiters recheck set_ under the mutex, so none misses it.
  cv_.notify_all();
}

bool CancelSignal::isSet() const {
  std::lock_guard lock(mu_);
  return set_;
}

bool CancelSignal::waitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  // The predicate also covers a signal sent before the wait; at the deadline the result is set_ as
  // it stands then.
  return cv_.wait_until(lock, deadline, [this] { return set_; });
}

namespace {

class SteadyAudioClock final : public AudioClock {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  int64_t unixNowNs() override { return unixNanos(); }
  bool sleepUntil(TimePoint deadline, CancelSignal& cancel) override { return cancel.waitUntil(deadline); }
};

}  // namespace

std::shared_ptr<AudioClock> steadyAudioClock() {
  // Built once, thread-safely; every caller shares this instance.
  static const auto clock = std::make_shared<SteadyAudioClock>();
  return clock;
}

}  // namespace corvane
