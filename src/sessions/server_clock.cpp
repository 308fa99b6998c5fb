#include "sessions/server_clock.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "common/clock.h"
#include "common/log.h"

namespace corvane {

namespace {

// The relay's milliseconds are truncated: its true time lies up to 1 ms after them.
constexpr int64_t kServerTruncationUs = 1000;

int64_t roundedMs(int64_t us) { return us >= 0 ? (us + 500) / 1000 : -((-us + 500) / 1000); }

// One line per message: the messages are gathered under the lock and logged after it.
void logLines(const std::string& text) {
  size_t from = 0;
  while (from < text.size()) {
    const size_t end = text.find('\n', from);
    const size_t to = end == std::string::npos ? text.size() : end;
    if (to > from) logLine(text.substr(from, to - from));
    from = to + 1;
  }
}

int64_t driftUs(int64_t ageUs) { return std::max<int64_t>(ageUs, 0) * ServerClock::kDriftPartsPerMillion / 1'000'000; }

}  // namespace

const char* clockEstimatorName(ClockEstimator estimator) {
  switch (estimator) {
    case ClockEstimator::roundTrip: return "round_trip";
    case ClockEstimator::oneWay: return "one_way";
    case ClockEstimator::none: break;
  }
  return "none";
}

ServerClock::ServerClock(LocalClock localNowMs, MonotonicClock monotonicUs)
    : localNowMs_(std::move(localNowMs)), monotonicUs_(std::move(monotonicUs)) {
  if (!localNowMs_ && !monotonicUs_) systemClocks_ = true;
  if (!localNowMs_) localNowMs_ = [] { return unixMillis(); };
  if (!monotonicUs_) {
    if (systemClocks_) {
      monotonicUs_ = [] {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
      };
    } else {
      monotonicUs_ = [wall = localNowMs_] { return wall() * 1000; };
    }
  }
}

int64_t ServerClock::localNowMs() const { return localNowMs_(); }

int64_t ServerClock::monotonicNowUs() const { return monotonicUs_(); }

int64_t ServerClock::wallMinusMonoUs() const {
  // Read back to back; the system wall clock is read to the microsecond.
  const int64_t mono = monotonicNowUs();
  const int64_t wall = systemClocks_ ? unixNanos() / 1000 : localNowMs() * 1000;
  return wall - mono;
}

int64_t ServerClock::boundAt(const RoundTrip& sample, int64_t nowUs) {
  return sample.halfRoundTripUs + driftUs(nowUs - sample.takenUs);
}

void ServerClock::dropExpiredLocked(int64_t nowUs) {
  std::erase_if(oneWays_, [&](const OneWay& s) { return nowUs - s.takenUs > kSampleWindowMs * 1000; });
  std::erase_if(roundTrips_, [&](const RoundTrip& s) { return nowUs - s.takenUs > kRoundTripWindowMs * 1000; });
}

ServerClock::Estimate ServerClock::estimateLocked(int64_t nowUs) const {
  Estimate estimate;
  const RoundTrip* best = nullptr;
  for (const RoundTrip& s : roundTrips_) {
    if (!best || boundAt(s, nowUs) <= boundAt(*best, nowUs)) best = &s;
  }
  if (best) {
    estimate.estimator = ClockEstimator::roundTrip;
    estimate.sampleMinusMonoUs = best->serverMinusMonoUs;
    estimate.errorUs = best->halfRoundTripUs;
    estimate.roundTripUs = 2 * best->halfRoundTripUs - kServerTruncationUs;
    estimate.takenUs = best->takenUs;
    // Every round trip's range holds the true offset, so their intersection does too:
    // its lower end is set by the quickest trip down, its upper end by the quickest trip
    // up, each from whichever exchange had it. With jittery paths that is far narrower
    // than the best single exchange, whose middle carries that one exchange's asymmetry.
    // A one-way sample is one more lower bound.
    int64_t lowUs = best->serverMinusMonoUs - boundAt(*best, nowUs);
    int64_t highUs = best->serverMinusMonoUs + boundAt(*best, nowUs);
    for (const RoundTrip& s : roundTrips_) {
      lowUs = std::max(lowUs, s.serverMinusMonoUs - boundAt(s, nowUs));
      highUs = std::min(highUs, s.serverMinusMonoUs + boundAt(s, nowUs));
    }
    for (const OneWay& s : oneWays_) lowUs = std::max(lowUs, s.serverMinusMonoUs - driftUs(nowUs - s.takenUs));
    if (lowUs <= highUs) {
      estimate.serverMinusMonoUs = lowUs + (highUs - lowUs) / 2;
      estimate.errorUs = (highUs - lowUs) / 2;
    } else {
      // Ranges that do not meet (a drift beyond the allowance): the best exchange alone,
      // raised by the one-way bounds as far as its own range allows.
      estimate.serverMinusMonoUs = best->serverMinusMonoUs;
      for (const OneWay& s : oneWays_) {
        estimate.serverMinusMonoUs = std::min(std::max(estimate.serverMinusMonoUs, s.serverMinusMonoUs),
                                              best->serverMinusMonoUs + boundAt(*best, nowUs));
      }
    }
    return estimate;
  }
  // No round trip: the largest one-way sample, the one that waited least.
  const OneWay* largest = nullptr;
  for (const OneWay& s : oneWays_) {
    if (!largest || s.serverMinusMonoUs >= largest->serverMinusMonoUs) largest = &s;
  }
  if (largest) {
    estimate.estimator = ClockEstimator::oneWay;
    estimate.serverMinusMonoUs = largest->serverMinusMonoUs;
    estimate.takenUs = largest->takenUs;
  }
  return estimate;
}

std::string ServerClock::settleLocked(int64_t nowUs) {
  current_ = estimateLocked(nowUs);
  if (current_.estimator == ClockEstimator::none) return {};
  const int64_t offsetMs = roundedMs(current_.serverMinusMonoUs - wallMinusMonoUs());
  const std::string how = current_.estimator == ClockEstimator::roundTrip
                              ? fmt::format("±{} ms, round trip {} ms", roundedMs(current_.errorUs),
                                            roundedMs(current_.roundTripUs))
                              : std::string("one-way samples");
  if (!loggedOffsetUs_) {
    loggedOffsetUs_ = current_.serverMinusMonoUs;
    return fmt::format("Audio Session: Relay clock offset {} ms ({})\n", offsetMs, how);
  }
  const int64_t movedUs = current_.serverMinusMonoUs - *loggedOffsetUs_;
  if (std::llabs(movedUs) <= kLoggedMoveMs * 1000) return {};
  loggedOffsetUs_ = current_.serverMinusMonoUs;
  return fmt::format("Audio Session: Relay clock estimate moved by {:+} ms to {} ms ({})\n", roundedMs(movedUs),
                     offsetMs, how);
}

void ServerClock::updateServerTime(int64_t serverNowMs) {
  // Answers without a usable server time (missing, zero, negative) keep the estimate.
  if (serverNowMs < 1) return;
  const int64_t nowUs = monotonicNowUs();
  // The relay wrote the time before the answer arrived: its time now is at least this.
  const OneWay sample{nowUs, serverNowMs * 1000 - nowUs};
  std::string logText;
  {
    std::lock_guard lock(mu_);
    dropExpiredLocked(nowUs);
    if (current_.estimator == ClockEstimator::roundTrip) {
      const RoundTrip best{current_.takenUs, current_.sampleMinusMonoUs, current_.errorUs};
      const int64_t aboveUs = sample.serverMinusMonoUs - (best.serverMinusMonoUs + boundAt(best, nowUs));
      if (aboveUs > 0) {
        // The relay's clock went forward: the round trips describe a clock that is gone.
        roundTrips_.clear();
        logText = fmt::format("Audio Session: Relay clock stepped forward by at least {} ms; the estimate starts over\n",
                              roundedMs(aboveUs));
      }
    }
    if (oneWays_.size() >= kMaxSamples) oneWays_.pop_front();
    oneWays_.push_back(sample);
    logText += settleLocked(nowUs);
  }
  logLines(logText);
}

void ServerClock::addRoundTrip(int64_t sentUs, int64_t answeredUs, int64_t serverNowMs) {
  {
    std::unique_lock lock(mu_);
    if (!estimatorLogged_) {
      estimatorLogged_ = true;
      lock.unlock();
      logLine(serverNowMs >= 1 ? "Audio Session: The relay clock is estimated from round trips of send posts"
                               : "Audio Session: The relay's send answers carry no server time; the relay clock is "
                                 "estimated from one-way samples");
    }
  }
  if (serverNowMs < 1 || answeredUs < sentUs) return;
  const int64_t halfUs = (answeredUs - sentUs + kServerTruncationUs) / 2;
  const RoundTrip sample{answeredUs, serverNowMs * 1000 + kServerTruncationUs / 2 - (sentUs + answeredUs) / 2,
                         halfUs};
  std::string logText;
  {
    std::lock_guard lock(mu_);
    const int64_t nowUs = std::max(answeredUs, monotonicNowUs());
    dropExpiredLocked(nowUs);
    const Estimate before = estimateLocked(nowUs);
    if (before.estimator == ClockEstimator::roundTrip) {
      const RoundTrip best{before.takenUs, before.sampleMinusMonoUs, before.errorUs};
      const int64_t apartUs = sample.serverMinusMonoUs - best.serverMinusMonoUs;
      if (std::llabs(apartUs) > sample.halfRoundTripUs + boundAt(best, nowUs)) {
        // Both ranges hold the true offset unless the relay's clock stepped between them.
        roundTrips_.clear();
        oneWays_.clear();
        logText = fmt::format("Audio Session: Relay clock stepped by {:+} ms; the estimate starts over\n",
                              roundedMs(apartUs));
      }
    } else {
      // One-way bounds above the new range were taken before the relay's clock went back.
      std::erase_if(oneWays_, [&](const OneWay& s) {
        return s.serverMinusMonoUs - driftUs(nowUs - s.takenUs) > sample.serverMinusMonoUs + sample.halfRoundTripUs;
      });
    }
    if (roundTrips_.size() >= kMaxRoundTrips) roundTrips_.pop_front();
    roundTrips_.push_back(sample);
    logText += settleLocked(nowUs);
  }
  logLines(logText);
}

int64_t ServerClock::offsetUs() {
  const int64_t wallMinusMono = wallMinusMonoUs();
  std::lock_guard lock(mu_);
  // 0 until the first sample: server time is taken to be local time.
  if (current_.estimator == ClockEstimator::none) return 0;
  return current_.serverMinusMonoUs - wallMinusMono;
}

int64_t ServerClock::offsetMs() { return roundedMs(offsetUs()); }

int64_t ServerClock::currentEstimatedServerMs() { return localNowMs() + offsetMs(); }

int64_t ServerClock::localTimeFromServerMs(int64_t serverMs) { return serverMs - offsetMs(); }

ClockReading ServerClock::reading() {
  const int64_t nowUs = monotonicNowUs();
  const int64_t wallMinusMono = wallMinusMonoUs();
  std::lock_guard lock(mu_);
  ClockReading reading;
  reading.estimator = current_.estimator;
  if (current_.estimator == ClockEstimator::none) return reading;
  reading.offsetMs = roundedMs(current_.serverMinusMonoUs - wallMinusMono);
  reading.ageMs = roundedMs(std::max<int64_t>(nowUs - current_.takenUs, 0));
  if (current_.estimator == ClockEstimator::roundTrip) {
    reading.hasRoundTrip = true;
    reading.roundTripMs = roundedMs(current_.roundTripUs);
    reading.errorMs = roundedMs(current_.errorUs + driftUs(nowUs - current_.takenUs));
  }
  return reading;
}

}  // namespace corvane
