#include "sessions/server_clock.h"

#include <algorithm>

#include "common/clock.h"

namespace corvane {

ServerClock::ServerClock(LocalClock localNowMs) : localNowMs_(std::move(localNowMs)) {
  if (!localNowMs_) localNowMs_ = [] { return unixMillis(); };
}

void ServerClock::updateServerTime(int64_t serverNowMs) {
  // Answers without a usable server time (missing, zero, negative) keep the estimate.
  if (serverNowMs < 1) return;
  // Read the local clock before locking: the lock guards the samples only.
  const int64_t now = localNowMs();
  const int64_t offset = serverNowMs - now;
  std::lock_guard lock(mu_);
  // Samples from outside the window go; so do samples "from the future", left by a
  // local clock that was set back.
  auto outside = [&](const Sample& s) { return now - s.takenAtLocalMs > kSampleWindowMs || s.takenAtLocalMs > now; };
  std::erase_if(samples_, outside);
  if (samples_.size() >= kMaxSamples) samples_.pop_front();
  samples_.push_back({now, offset});
  serverOffsetMs_ = offset;
  for (const Sample& s : samples_) serverOffsetMs_ = std::max(serverOffsetMs_, s.offsetMs);
}

int64_t ServerClock::currentEstimatedServerMs() { return localNowMs() + offsetMs(); }

int64_t ServerClock::localTimeFromServerMs(int64_t serverMs) { return serverMs - offsetMs(); }

int64_t ServerClock::localNowMs() const { return localNowMs_(); }

int64_t ServerClock::offsetMs() {
  std::lock_guard lock(mu_);
  return serverOffsetMs_;
}

}  // namespace corvane
