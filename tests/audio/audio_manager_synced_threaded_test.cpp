// Synced starts with a recording output and a hand-moved clock: the output is told when
// the data at the start offset must be heard, and the reported position counts from
// that moment, not from the call (a lead-in is not audio) and not from the decode.
#include <gtest/gtest.h>

#include <chrono>

#include "audio_manager_fakes.h"

namespace corvane::testing {
namespace {

using std::chrono::milliseconds;

// Reads the track's state and records a non-fatal failure carrying the manager's message if the
// read fails; -1 is returned then so the caller's position check fails as well, instead of
// comparing against a made-up value.
int64_t positionOf(AudioManager& manager, const std::string& key) {
  auto state = manager.GetState(key);
  EXPECT_TRUE(state.ok()) << (state.ok() ? "" : state.error().message);
  return state.ok() ? state->PositionMs : -1;
}

// Converts milliseconds to a byte offset in the output format. Dividing by 1000 before multiplying
// by kFrameBytes truncates to whole frames, so the result is always frame-aligned.
int64_t msBytes(int64_t ms) { return ms * kOutputRate / 1000 * kFrameBytes; }

// A start 150 ms ahead with a 500 ms offset. The output gets the aligned instant and the offset,
// while the reported position holds at 500 until the lead-in has passed.
TEST(AudioManagerSynced, StartAheadIsAlignedAndThePositionWaitsForIt) {
  FakeAudioRig rig;
  const auto calledAt = rig.clock->now();
  ASSERT_FALSE(rig.manager->PlaySynced("s", rig.kTwoSeconds, false, 0.8, rig.clock->unixNowMs() + 150, 500));
  auto output = rig.outputs.last();
  ASSERT_TRUE(output->alignAt);
  EXPECT_EQ(*output->alignAt, calledAt + milliseconds(150));
  EXPECT_EQ(output->offset, msBytes(500));
  EXPECT_FALSE(output->startPaused);
  EXPECT_DOUBLE_EQ(output->initialVolume, 0.8);

  auto state = rig.manager->GetState("s");
  ASSERT_TRUE(state.ok());
  EXPECT_TRUE(state->IsPlaying);
  EXPECT_EQ(state->PositionMs, 500) << "the lead-in is silence, not audio";
  rig.clock->advance(milliseconds(100));
  // 100 ms after the call is still inside the 150 ms lead-in, so the position has not moved.
  EXPECT_EQ(positionOf(*rig.manager, "s"), 500);
  // A fade during the lead-in refreshes the clock but keeps the start where it is.
  ASSERT_FALSE(rig.manager->FadeIn("s", 0, 0.5));
  rig.clock->advance(milliseconds(100));
  // The clock is now 200 ms past the call, which is 50 ms past the aligned start: 500 + 50 = 550.
  EXPECT_EQ(positionOf(*rig.manager, "s"), 550);
  rig.clock->advance(milliseconds(1000));
  EXPECT_EQ(positionOf(*rig.manager, "s"), 1550);
}

// Starts whose aligned instant is already past. The output is handed that past instant, and the
// position counts the time missed from it.
TEST(AudioManagerSynced, StartInThePastCountsTheTimeMissed) {
  struct Case {
    const char* name;
    const char* path;
    bool loop;
    int64_t agoMs;
    int64_t offsetMs;
    int64_t alignedOffsetMs;  // what the output starts from at the aligned instant
    int64_t positionMs;       // reported now
  };
  // Second case: 100 + 1700 = 1800, and 1800 mod 500 = 300 reported, while the output still starts
  // at 100 because it is aligned to the past instant. Third case: 1200 mod 500 = 200 for both.
  const Case cases[] = {
      {"1.5 s ago from the start", FakeAudioRig::kTwoSeconds, false, 1500, 0, 0, 1500},
      {"looping 0.5 s, 1.7 s ago at 100 ms", FakeAudioRig::kHalfSecond, true, 1700, 100, 100, 300},
      {"looping, offset beyond the length wraps", FakeAudioRig::kHalfSecond, true, 0, 1200, 200, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAudioRig rig;
    const auto calledAt = rig.clock->now();
    ASSERT_FALSE(
        rig.manager->PlaySynced("s", c.path, c.loop, 1, rig.clock->unixNowMs() - c.agoMs, c.offsetMs));
    auto output = rig.outputs.last();
    ASSERT_TRUE(output->alignAt);
    EXPECT_EQ(*output->alignAt, calledAt - milliseconds(c.agoMs));
    EXPECT_EQ(output->offset, msBytes(c.alignedOffsetMs));
    EXPECT_EQ(output->loop, c.loop);
    EXPECT_EQ(positionOf(*rig.manager, "s"), c.positionMs);
    rig.clock->advance(milliseconds(100));
    // Looping cases wrap at 500, the half-second fixture's duration. The non-looping case only
    // adds: 1500 + 100 = 1600, still short of 2000.
    EXPECT_EQ(positionOf(*rig.manager, "s"), c.loop ? (c.positionMs + 100) % 500 : c.positionMs + 100);
  }
}

// A start 2.5 s ago on a 2 s track is past the end. No alignment is set, the output gets only the
// last frame, the position is the duration, and the end is reported once the output finishes.
TEST(AudioManagerSynced, StartSoLongAgoThatTheTrackIsOverEndsAtOnce) {
  FakeAudioRig rig;
  FinishedTracks finished;
  rig.manager->setTrackFinishedHandler(finished.handler());
  ASSERT_FALSE(rig.manager->PlaySynced("s", rig.kTwoSeconds, false, 1, rig.clock->unixNowMs() - 2500, 0));
  auto output = rig.outputs.last();
  EXPECT_FALSE(output->alignAt);
  EXPECT_EQ(output->offset, 2 * kBytesPerSecond - kFrameBytes) << "the last frame";
  EXPECT_EQ(positionOf(*rig.manager, "s"), 2000);
  output->finish();
  rig.clock->advance(milliseconds(100));
  // The report comes from the watcher's thread after the clock moves, so the test polls rather
  // than reading the result at once.
  ASSERT_TRUE(waitUntil([&] { return !finished.seen().empty(); }));
  EXPECT_EQ(finished.seen(), std::vector<std::string>{"s:ended"});
}

TEST(AudioManagerSynced, FailuresLeaveTheTableAsItWas) {
  FakeAudioRig rig;
  const int64_t soon = rig.clock->unixNowMs() + 100;
  // A looping track under "s" that every failing call below must leave in place.
  ASSERT_FALSE(rig.manager->PlaySynced("s", rig.kTwoSeconds, true, 1, soon, 0));
  struct Case {
    std::string key;
    std::string path;
    bool failOutput;
    std::string error;
  };
  // Each failure returns its message unchanged: the key and path checks, the decoder's open error,
  // and the output's connection error.
  for (const Case& c : {Case{"", rig.kHalfSecond, false, "audio key is required"},
                        Case{"s", "", false, "audio path is required"},
                        Case{"s", "/music/missing.mp3", false, "open /music/missing.mp3: no such file or directory"},
                        Case{"s", rig.kHalfSecond, true, "pulseaudio error: Connection refused"}}) {
    SCOPED_TRACE(c.error);
    // Makes only the next output creation fail, so the decode has already succeeded when the error
    // is raised.
    if (c.failOutput) rig.outputs.failNext();
    auto err = rig.manager->PlaySynced(c.key, c.path, false, 1, soon, 0);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message, c.error);
  }
  // Only the first output was ever created, it is still running, and the table still maps "s" to
  // it.
  EXPECT_EQ(rig.outputs.count(), 1u);
  EXPECT_FALSE(rig.outputs.at(0)->stopped());
  EXPECT_EQ(rig.manager->GetState("s")->Path, rig.kTwoSeconds);
  // Replacing works like Play: the old stream stops silently.
  ASSERT_FALSE(rig.manager->PlaySynced("s", rig.kHalfSecond, false, 1, soon, 0));
  // The stream from the first call is the one stopped by the replacement.
  EXPECT_TRUE(rig.outputs.at(0)->stopped());
  EXPECT_EQ(rig.manager->GetState("s")->Path, rig.kHalfSecond);
}

}  // namespace
}  // namespace corvane::testing
