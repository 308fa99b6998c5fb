#include "sessions/server_clock.h"

#include "common/clock.h"

namespace corvane {

ServerClock::ServerClock(LocalClock localNowMs) : localNowMs_(std::move(localNowMs)) {
  if (!localNowMs_) localNowMs_ = [] { return unixMillis(); };
}

void ServerClock::updateServerTime(int64_t serverNowMs) {
  // Answers without a usable server time (missing, zero, negative) keep the estimate.
  if (serverNowMs < 1) return;
  // Read the local clock before locking: the lock guards the offset only.
  const int64_t offset = serverNowMs - localNowMs();
  std::lock_guard lock(mu_);
  serverOffsetMs_ = offset;
}

int64_t ServerClock::currentEstimatedServerMs() { return localNowMs() + offsetMs(); }

int64_t ServerClock::localTimeFromServerMs(int64_t serverMs) { return serverMs - offsetMs(); }

int64_t ServerClock::localNowMs() const { return localNowMs_(); }

int64_t ServerClock::offsetMs() {
  std::lock_guard lock(mu_);
  return serverOffsetMs_;
}

}  // namespace corvane
