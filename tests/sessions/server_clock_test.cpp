#include "sessions/server_clock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace corvane {
namespace {

// The local wall clock and the monotonic clock of one machine, moved by hand, and a
// relay whose clock runs `relayAheadUs` ahead of the local wall clock.
struct Machine {
  int64_t wallUs = 1'700'000'000'000'000;
  int64_t monoUs = 5'000'000'000;  // unrelated to the wall clock, as on a real machine
  int64_t relayAheadUs = 1'234'000;

  ServerClock clock{[this] { return wallUs / 1000; }, [this] { return monoUs; }};

  void pass(int64_t ms) {
    wallUs += ms * 1000;
    monoUs += ms * 1000;
  }
  int64_t relayNowMs() const { return (wallUs + relayAheadUs) / 1000; }
  /// A send post that takes `upMs` to reach the relay and `downMs` to come back.
  void exchange(int64_t upMs, int64_t downMs) {
    const int64_t sent = monoUs;
    pass(upMs);
    const int64_t stamped = relayNowMs();
    pass(downMs);
    clock.addRoundTrip(sent, monoUs, stamped);
  }
  /// A receive answer that took `downMs` to arrive.
  void oneWay(int64_t downMs) {
    const int64_t stamped = relayNowMs();
    pass(downMs);
    clock.updateServerTime(stamped);
  }
  int64_t trueOffsetMs() const { return relayAheadUs / 1000; }
};

TEST(ServerClock, RoundTripCorrectsForTheTimeOnTheWay) {
  struct Case {
    const char* name;
    std::vector<std::pair<int64_t, int64_t>> exchanges;  // up, down (ms)
    int64_t expectedErrorMs;                             // from the true offset
    int64_t expectedRoundTripMs;
  } cases[] = {
      {"loopback", {{0, 0}}, 0, 0},
      {"50 ms each way", {{50, 50}}, 0, 100},
      {"slow up, fast down", {{80, 20}}, 30, 100},
      {"the shortest round trip wins", {{90, 10}, {30, 32}, {60, 60}, {10, 70}}, -1, 62},
      {"a later, longer round trip does not displace it", {{20, 20}, {200, 20}}, 0, 40},
      // Jitter: no exchange is even, but the quickest trip down (35) and the quickest
      // trip up (35) bound the offset from both sides; the best exchange alone is 15 off.
      {"jittered trips meet in the middle", {{35, 65}, {65, 35}, {50, 55}}, 0, 100},
  };
  for (const auto& c : cases) {
    Machine m;
    for (auto [up, down] : c.exchanges) {
      m.exchange(up, down);
      m.pass(1000);
    }
    const ClockReading reading = m.clock.reading();
    EXPECT_EQ(reading.estimator, ClockEstimator::roundTrip) << c.name;
    EXPECT_NEAR(reading.offsetMs, m.trueOffsetMs() + c.expectedErrorMs, 1) << c.name;
    EXPECT_NEAR(reading.roundTripMs, c.expectedRoundTripMs, 1) << c.name;
    EXPECT_NEAR(m.clock.currentEstimatedServerMs(), m.relayNowMs() + c.expectedErrorMs, 1) << c.name;
    EXPECT_NEAR(m.clock.localTimeFromServerMs(m.relayNowMs()), m.wallUs / 1000 - c.expectedErrorMs, 1) << c.name;
  }
}

TEST(ServerClock, OneWaySamplesOnlyBoundTheEstimate) {
  struct Case {
    const char* name;
    int64_t downMs;         // how long the receive answer took to arrive
    int64_t relayJumpMs;    // how far the relay's clock jumped just before it
    int64_t expectedFromTrueMs;
    ClockEstimator expectedEstimator;
  } cases[] = {
      // The round trip (40 up, 60 down) says true − 10 ms, within ±50 ms: its range is
      // [true − 60, true + 40]. A one-way sample that came down in d ms says the offset
      // is at least true − d: the estimate is the middle of what is left of the range.
      {"one below the range leaves it", 70, 0, -10, ClockEstimator::roundTrip},
      {"one inside the range narrows it from below", 40, 0, 0, ClockEstimator::roundTrip},
      {"a quicker one narrows it further", 5, 0, 18, ClockEstimator::roundTrip},
      {"one above the range is a relay step: the round trips go", 0, 300, 300, ClockEstimator::oneWay},
  };
  for (const auto& c : cases) {
    Machine m;
    m.exchange(40, 60);
    m.pass(500);
    EXPECT_NEAR(m.clock.offsetMs(), m.trueOffsetMs() - 10, 1) << c.name;
    m.relayAheadUs += c.relayJumpMs * 1000;
    m.oneWay(c.downMs);
    EXPECT_EQ(m.clock.reading().estimator, c.expectedEstimator) << c.name;
    EXPECT_NEAR(m.clock.offsetMs(), m.trueOffsetMs() - c.relayJumpMs + c.expectedFromTrueMs, 1) << c.name;
  }
}

TEST(ServerClock, WithoutRoundTripsTheSampleThatWaitedLeastWithinAMinute) {
  Machine m;
  EXPECT_EQ(m.clock.reading().estimator, ClockEstimator::none);
  EXPECT_EQ(m.clock.offsetMs(), 0);  // server time is local time until the first sample
  EXPECT_EQ(m.clock.currentEstimatedServerMs(), m.wallUs / 1000);
  for (int64_t ignored : {int64_t{0}, int64_t{-1}}) m.clock.updateServerTime(ignored);
  m.clock.addRoundTrip(m.monoUs - 1000, m.monoUs, 0);  // a relay that does not stamp its posts
  EXPECT_EQ(m.clock.reading().estimator, ClockEstimator::none);

  m.oneWay(30);
  EXPECT_EQ(m.clock.reading().estimator, ClockEstimator::oneWay);
  EXPECT_NEAR(m.clock.offsetMs(), m.trueOffsetMs() - 30, 1);
  m.oneWay(700);  // waited longer: not taken
  EXPECT_NEAR(m.clock.offsetMs(), m.trueOffsetMs() - 30, 1);
  m.oneWay(10);  // waited less than every earlier one: taken at once
  EXPECT_NEAR(m.clock.offsetMs(), m.trueOffsetMs() - 10, 1);
  // A relay clock set back by 2 s is followed once the older samples are a minute old.
  m.relayAheadUs -= 2'000'000;
  m.pass(30'000);
  m.oneWay(10);
  EXPECT_NEAR(m.clock.offsetMs(), m.trueOffsetMs() + 2000 - 10, 1);
  m.pass(ServerClock::kSampleWindowMs - 29'000);
  m.oneWay(10);
  EXPECT_NEAR(m.clock.offsetMs(), m.trueOffsetMs() - 10, 1);
}

TEST(ServerClock, FollowsClockSteps) {
  struct Case {
    const char* name;
    int64_t localWallStepMs;
    int64_t relayStepMs;
  } cases[] = {
      {"local wall clock set forward an hour", 3'600'000, 0},
      {"local wall clock set back 5 s", -5'000, 0},
      {"relay clock set back 2 s", 0, -2'000},
      {"relay clock set forward 300 ms", 0, 300},
  };
  for (const auto& c : cases) {
    Machine m;
    m.exchange(50, 50);
    m.pass(1000);
    m.wallUs += c.localWallStepMs * 1000;
    m.relayAheadUs += (c.relayStepMs - c.localWallStepMs) * 1000;  // the relay's own clock moved by relayStepMs
    if (c.relayStepMs == 0) {
      // No new sample needed: the wall clock is read at each conversion.
      EXPECT_NEAR(m.clock.offsetMs(), m.trueOffsetMs(), 1) << c.name;
      EXPECT_NEAR(m.clock.currentEstimatedServerMs(), m.relayNowMs(), 1) << c.name;
      continue;
    }
    m.exchange(60, 40);  // the next round trip disagrees with the old range: started over
    EXPECT_NEAR(m.clock.offsetMs(), m.trueOffsetMs() + 10, 1) << c.name;
    EXPECT_NEAR(m.clock.reading().roundTripMs, 100, 1) << c.name;
  }
}

TEST(ServerClock, OldSamplesLoseToNewerOnesAsTheirDriftAllowanceGrows) {
  Machine m;
  m.exchange(5, 5);  // ±5 ms
  m.pass(10'000);
  m.exchange(10, 12);  // ±11 ms: worse than the old one at 10 s of age
  EXPECT_NEAR(m.clock.reading().roundTripMs, 10, 1);
  m.pass(200'000);  // 50 ppm over 210 s is 10.5 ms: the old one's bound is now 15.5 ms
  m.exchange(10, 12);
  EXPECT_NEAR(m.clock.reading().roundTripMs, 22, 1);
  EXPECT_NEAR(m.clock.reading().ageMs, 0, 1);
  // Samples older than the window are gone: only the two recent ones are left.
  m.pass(ServerClock::kRoundTripWindowMs - 1000);
  EXPECT_NEAR(m.clock.reading().ageMs, ServerClock::kRoundTripWindowMs - 1000, 1);
}

}  // namespace
}  // namespace corvane
