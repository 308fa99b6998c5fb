#pragma once
// The server clock: the offset between the relay's clock and ours.
//
// Round trips. A send post whose answer carries "server_now_ms" is an exchange whose
// send time t0 and answer time t3 we know: the relay wrote T somewhere between them, so
// the offset is T − (t0 + t3) / 2 give or take (t3 − t0) / 2, a range that holds the
// true offset whatever the two paths took. The estimate is the middle of the
// intersection of the ranges of the last minutes' round trips, each range widened with
// its age by a drift allowance (NTP's clock filter): its ends come from the quickest
// trip down and the quickest trip up, whichever exchanges had them, so queues and
// jitter that slow most exchanges do not move it, where an average would carry every
// slow exchange's error along. The best single exchange (smallest error bound) is what
// the control page reports, and the estimate alone when ranges fail to meet.
//
// One-way samples (the "server_now_ms" of receive and service answers) were written by
// the relay before they arrived: T − arrival is a lower bound of the offset, never the
// offset itself (it misses the whole trip down). They only raise an estimate that falls
// below them; without any round trip (a relay that does not stamp its send answers) the
// largest of the last minute is the estimate, as it always was.
//
// Clock steps. Exchanges are timed on the monotonic clock and every sample is kept as
// relay time minus monotonic time; the wall clock is read only when converting, so a
// local wall clock that is set is followed at the next conversion. A relay clock that
// steps shows as a round trip whose range does not overlap the best sample's (or a
// one-way bound above it): the older samples go and the estimate starts over from the
// new one.
//
// Thread-safe; its mutex is a leaf and no log line is written while it is held.
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace corvane {

/// Local Unix milliseconds; tests inject their own.
using LocalClock = std::function<int64_t()>;
/// A monotonic clock in microseconds; tests inject their own.
using MonotonicClock = std::function<int64_t()>;

/// Which samples the estimate comes from.
enum class ClockEstimator { none, oneWay, roundTrip };
/// "none", "one_way", "round_trip".
const char* clockEstimatorName(ClockEstimator estimator);

/// What the clock knows now (for the control page and the session manager's probes).
struct ClockReading {
  ClockEstimator estimator = ClockEstimator::none;
  int64_t offsetMs = 0;      ///< relay time minus local wall-clock time
  int64_t errorMs = 0;       ///< half the width of the ranges' intersection; 0 without a round trip
  int64_t roundTripMs = 0;   ///< the best round trip; 0 without one
  int64_t ageMs = 0;         ///< since the best round trip (or newest one-way sample) was taken
  bool hasRoundTrip = false;
};

class ServerClock {
 public:
  /// Empty clocks: the system clocks. A wall clock given without a monotonic one also
  /// serves as the monotonic clock (tests that move one clock by hand).
  explicit ServerClock(LocalClock localNowMs = {}, MonotonicClock monotonicUs = {});

  /// How long a one-way sample counts, and how many are kept at most.
  static constexpr int64_t kSampleWindowMs = 60'000;
  static constexpr size_t kMaxSamples = 512;
  /// How long a round trip counts, and how many are kept at most.
  static constexpr int64_t kRoundTripWindowMs = 600'000;
  static constexpr size_t kMaxRoundTrips = 64;
  /// How fast an old sample's error bound grows: two unsynchronised quartz clocks drift
  /// apart by up to about 50 parts per million.
  static constexpr int64_t kDriftPartsPerMillion = 50;
  /// A change of the estimate larger than this is logged.
  static constexpr int64_t kLoggedMoveMs = 5;

  /// A one-way sample: a receive or service answer's "server_now_ms", read now. Values
  /// below 1 are ignored.
  void updateServerTime(int64_t serverNowMs);
  /// A round trip: sent at `sentUs`, answered at `answeredUs` (monotonic clock), the
  /// relay's time as it wrote the answer. Values below 1 (a relay that does not stamp
  /// its send answers) and reversed times are ignored; the first answer logs which
  /// estimator is in use.
  void addRoundTrip(int64_t sentUs, int64_t answeredUs, int64_t serverNowMs);

  int64_t currentEstimatedServerMs();
  int64_t localTimeFromServerMs(int64_t serverMs);
  int64_t localNowMs() const;
  int64_t monotonicNowUs() const;
  int64_t offsetMs();
  ClockReading reading();

 private:
  struct RoundTrip {
    int64_t takenUs;           // monotonic, at the answer
    int64_t serverMinusMonoUs;
    int64_t halfRoundTripUs;
  };
  struct OneWay {
    int64_t takenUs;           // monotonic, at arrival
    int64_t serverMinusMonoUs;
  };
  struct Estimate {
    ClockEstimator estimator = ClockEstimator::none;
    int64_t serverMinusMonoUs = 0;
    int64_t sampleMinusMonoUs = 0;  // the best round trip's own, before one-way bounds
    int64_t errorUs = 0;
    int64_t roundTripUs = 0;
    int64_t takenUs = 0;
  };

  /// The best round trip's error bound at `nowUs` (its half round trip plus drift).
  static int64_t boundAt(const RoundTrip& sample, int64_t nowUs);
  void dropExpiredLocked(int64_t nowUs);
  Estimate estimateLocked(int64_t nowUs) const;
  /// Re-estimates after a change; the text to log when the estimate moved, else empty.
  std::string settleLocked(int64_t nowUs);
  int64_t wallMinusMonoUs() const;
  int64_t offsetUs();

  LocalClock localNowMs_;
  MonotonicClock monotonicUs_;
  bool systemClocks_ = false;
  std::mutex mu_;
  std::deque<RoundTrip> roundTrips_;  // in arrival order
  std::deque<OneWay> oneWays_;        // in arrival order
  Estimate current_;
  std::optional<int64_t> loggedOffsetUs_;
  bool estimatorLogged_ = false;  // server minus monotonic, as last logged
};

}  // namespace corvane
