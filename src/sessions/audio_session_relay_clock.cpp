// Keeping the relay clock fresh while in a session. Every send post whose answer
// carries the relay's time is a round trip for the clock (outbox posts and service
// calls alike); when none came for a while, an empty post is made. A session that is
// hosted, joined or joined again gets a short burst at once (longer while no round trip
// of it was quick), so its first synced start is converted with a short round trip; outside a session no post is made for the clock.
#include <chrono>
#include <utility>

#include "common/log.h"
#include "sessions/audio_session_manager.h"
#include "sessions/session_codes.h"

namespace corvane {

namespace {

// A burst of five: the shortest of five round trips is rarely far from the path's
// least delay, and five empty posts in a row stay far inside the relay's post rate.
constexpr int kClockBurstExchanges = 5;
// While idle in a session: one empty post when no round trip came for this long (about
// three a minute), and a burst when the best sample has grown this old.
constexpr int64_t kClockIdleProbeUs = 20'000'000;
constexpr int64_t kClockStaleBestMs = 120'000;
// A burst already made this recently (a join) stands for the loop's burst of the same session.
constexpr int64_t kClockBurstCoverUs = 10'000'000;
// A burst made while the machine or the path was busy (a daemon just started, a game
// loading) may find no quick round trip at all, and a start placed with it is off by up
// to half its round trip. It goes on, for a bounded time, until one exchange pins the
// clock within this; a player far from the relay, whose every round trip is slow,
// only waits out the bound.
constexpr int64_t kClockTightErrorMs = 20;
constexpr int kClockBurstExtraExchanges = 15;
constexpr int64_t kClockBurstExtraUs = 1'500'000;

}  // namespace

void AudioSessionManager::setRelayClockProbe(std::function<bool()> probe) { relayClockProbe_ = std::move(probe); }

void AudioSessionManager::addRelayRoundTrip(int64_t sentUs, int64_t answeredUs, int64_t serverNowMs) {
  relayStampsPosts_.store(serverNowMs >= 1 ? 1 : 0);
  if (serverNowMs >= 1) lastRoundTripUs_.store(answeredUs);
  clock_.addRoundTrip(sentUs, answeredUs, serverNowMs);
}

ClockReading AudioSessionManager::relayClockReading() { return clock_.reading(); }

void AudioSessionManager::probeRelayClock(int exchanges) {
  if (!relayClockProbe_) return;
  lastClockBurstUs_.store(clock_.monotonicNowUs());
  for (int i = 0; i < exchanges; ++i) {
    // A relay that does not stamp its send answers learns nothing from more of them; a
    // failed post is not repeated at once.
    if (relayStampsPosts_.load() == 0 || !relayClockProbe_()) return;
  }
}

void AudioSessionManager::probeRelayClockBurst() {
  if (!relayClockProbe_) return;
  probeRelayClock(kClockBurstExchanges);
  const int64_t untilUs = clock_.monotonicNowUs() + kClockBurstExtraUs;
  for (int i = 0; i < kClockBurstExtraExchanges && clock_.monotonicNowUs() < untilUs; ++i) {
    const ClockReading reading = clock_.reading();
    if (!reading.hasRoundTrip || reading.errorMs <= kClockTightErrorMs) return;
    if (relayStampsPosts_.load() == 0 || !relayClockProbe_()) return;
  }
}

void AudioSessionManager::probeRelayClockUnlessPinned() {
  const ClockReading reading = clock_.reading();
  if (reading.hasRoundTrip && reading.errorMs <= kClockTightErrorMs) return;
  probeRelayClockBurst();
}

void AudioSessionManager::keepRelayClockFresh() {
  if (!relayClockProbe_ || relayStampsPosts_.load() == 0) return;
  std::string sessions;
  for (const HostedSessionPtr& hosted : uniqueHostedSessions()) {
    std::lock_guard lock(mu_);
    if (!hosted->SessionCode.empty()) sessions += hosted->SessionCode + " ";
  }
  {
    std::lock_guard lock(mu_);
    sessions += currentJoinCode_;
  }
  const std::string previous = std::exchange(clockSessions_, sessions);
  if (sessions.empty()) return;  // outside a session: no post for the clock

  const int64_t nowUs = clock_.monotonicNowUs();
  const ClockReading reading = clock_.reading();
  const bool newSession = sessions != previous && nowUs - lastClockBurstUs_.load() > kClockBurstCoverUs;
  if (newSession || !reading.hasRoundTrip || reading.ageMs > kClockStaleBestMs) {
    probeRelayClockBurst();
  } else if (nowUs - lastRoundTripUs_.load() >= kClockIdleProbeUs) {
    probeRelayClock(1);
  }
}

}  // namespace corvane
