// Fades step by step on a hand-moved clock: the 40 ms steps, what ends a fade, and
// how fades meet mute, pause and stream replacement.
#include <gtest/gtest.h>

#include <chrono>

#include "audio_manager_fakes.h"
#include "common/paths.h"
#include "temp_dir.h"

namespace corvane::testing {
namespace {

using std::chrono::milliseconds;

// Tests fades on a FakeClock that moves only when told, watching each 40 ms step arrive at the
// FakeOutput. stepTo first waits until the fade task sleeps on the exact step deadline, then moves
// the clock there and waits for the new volume to be stored, so each step is observed once. The
// tests cover linear steps, a fade-out that stops a track without a finished event, and fade-in
// targets. They also check how pause, a newer fade, mute, seek, restart and a throwing output end
// or change a fade.
class AudioManagerFade : public ::testing::Test {
 protected:
  AudioManager& manager() { return *rig.manager; }
  std::shared_ptr<FakeOutput> output() { return rig.outputs.last(); }
  // Deadlines are counted from the clock's start, which is when each fade below begins unless the
  // clock was moved first.
  AudioClock::TimePoint at(int64_t ms) { return rig.clock->start() + milliseconds(ms); }

  /// Moves the clock to `ms` once the fade sleeps until exactly then, and waits for
  /// the fade's volume step to reach the output.
  void stepTo(int64_t ms, const std::shared_ptr<FakeOutput>& out) {
    ASSERT_TRUE(rig.clock->waitForSleeper(at(ms))) << "no fade step due at " << ms;
    const size_t before = out->volumes().size();
    rig.clock->advanceTo(at(ms));
    // The step is stored from the fade's own thread, so the test polls for its arrival.
    ASSERT_TRUE(waitUntil([&] { return out->volumes().size() > before; })) << "no volume step at " << ms;
  }

  double stateVolume(const std::string& key) {
    auto state = manager().GetState(key);
    // -1 lies outside 0 to 1 and marks a track that is gone.
    return state.ok() ? state->Volume : -1;
  }

  FakeAudioRig rig;
  // modData is passed as the track owner's folder, and its inbox.json must stay absent.
  FinishedTracks finished;
  TempDir modData;
};

TEST_F(AudioManagerFade, FadeOutStepsDownLinearlyThenStopsWithoutEvent) {
  manager().setTrackFinishedHandler(finished.handler());
  // Looping, so the track cannot end by itself during the fade; there is no offset, and the owner
  // has a session.
  ASSERT_FALSE(manager().Play("a", rig.kTwoSeconds, true, false, 1.0, 0, AudioTrackOwner{modData.path(), "s1"}));
  auto out = output();
  ASSERT_FALSE(manager().FadeOut("a", 1000));

  // 1000 ms in 40 ms steps is 25 steps of 0.04 each; step 10, at 400 ms, stores 0.6.
  for (int step = 1; step < 25; ++step) {
    stepTo(40 * step, out);
    EXPECT_NEAR(out->volume(), 1.0 - 0.04 * step, 1e-9) << step;
    EXPECT_NEAR(stateVolume("a"), 1.0 - 0.04 * step, 1e-9) << step;
  }
  // The 25th step reaches the end: silence, then the track is gone.
  ASSERT_TRUE(rig.clock->waitForSleeper(at(1000)));
  rig.clock->advanceTo(at(1000));
  ASSERT_TRUE(waitUntil([&] { return manager().ActiveKeys().empty(); }));
  // 25 stores in all, the last being silence.
  EXPECT_EQ(out->volumes().size(), 25u);
  EXPECT_DOUBLE_EQ(out->volume(), 0);
  EXPECT_TRUE(out->stopped());
  // Stopped on purpose: nobody is told it ended.
  rig.clock->advance(milliseconds(500));
  EXPECT_TRUE(finished.seen().empty());
  EXPECT_FALSE(pathExists(modData / "inbox.json"));
}

TEST_F(AudioManagerFade, FadeOutWithoutDurationStopsAtOnce) {
  manager().setTrackFinishedHandler(finished.handler());
  ASSERT_FALSE(manager().Play("a", rig.kTwoSeconds, false, false, 0.7, 0, AudioTrackOwner{modData.path(), "s1"}));
  ASSERT_FALSE(manager().FadeOut("a", 0));
  EXPECT_TRUE(manager().ActiveKeys().empty());
  EXPECT_DOUBLE_EQ(output()->volume(), 0);
  EXPECT_TRUE(output()->stopped());
  EXPECT_TRUE(finished.seen().empty());
  EXPECT_FALSE(pathExists(modData / "inbox.json"));
}

TEST_F(AudioManagerFade, FadeInResumesPausedTrackAndRisesToFullWithoutTarget) {
  // Started paused and silent, with no owner.
  ASSERT_FALSE(manager().Play("a", rig.kTwoSeconds, false, true, 0.0, 0, std::nullopt));
  auto out = output();
  ASSERT_FALSE(manager().FadeIn("a", 200, std::nullopt));
  EXPECT_EQ(out->resumeCalls(), 1);
  EXPECT_FALSE(manager().GetState("a")->IsPaused);

  // With no target and a silent start, the fade goes to 1.0; 200 ms is 5 steps of 0.2.
  const double expected[] = {0.2, 0.4, 0.6, 0.8, 1.0};
  for (int step = 1; step <= 5; ++step) {
    stepTo(40 * step, out);
    EXPECT_NEAR(out->volume(), expected[step - 1], 1e-9) << step;
  }
  // A fade-in ends at its target and leaves the track playing.
  rig.clock->advance(milliseconds(400));
  EXPECT_EQ(out->volumes().size(), 5u);
  EXPECT_EQ(manager().ActiveKeys(), std::vector<std::string>{"a"});
  EXPECT_FALSE(out->stopped());
}

TEST_F(AudioManagerFade, FadeInTargetsFollowStartVolumeOrGivenVolume) {
  struct Case {
    std::optional<double> playVolume;
    std::optional<double> fadeTarget;
    double expected;
  };
  const Case cases[] = {
      {0.4, std::nullopt, 0.4},  // back to the volume it started with
      {std::nullopt, std::nullopt, 1.0},
      {0.0, std::nullopt, 1.0},  // started silent: full volume
      {1.0, 0.25, 0.25},
      {1.0, 3.0, 1.0},   // clamped
      {0.5, -2.0, 0.0},  // clamped
  };
  for (const auto& c : cases) {
    FakeAudioRig local;
    ASSERT_FALSE(local.manager->Play("a", local.kTwoSeconds, false, false, c.playVolume, 0, std::nullopt));
    // Changing the volume first shows that the target comes from the play's starting volume, not
    // the current one.
    ASSERT_FALSE(local.manager->SetVolume("a", 0.1));
    ASSERT_FALSE(local.manager->FadeIn("a", 0, c.fadeTarget));  // no duration: applied at once
    EXPECT_DOUBLE_EQ(local.outputs.last()->volume(), c.expected);
    EXPECT_DOUBLE_EQ(local.manager->GetState("a")->Volume, c.expected);
    EXPECT_EQ(local.manager->ActiveKeys().size(), 1u);
  }
}

TEST_F(AudioManagerFade, PauseEndsFadeWhereItStood) {
  ASSERT_FALSE(manager().Play("a", rig.kTwoSeconds, false, false, 1.0, 0, std::nullopt));
  auto out = output();
  // 400 ms is 10 steps of 0.1, so two steps leave 0.8.
  ASSERT_FALSE(manager().FadeOut("a", 400));
  stepTo(40, out);
  stepTo(80, out);
  ASSERT_FALSE(manager().Pause("a"));
  // Two full seconds pass after the pause with no further store.
  rig.clock->advance(milliseconds(1000));
  rig.clock->advance(milliseconds(1000));
  EXPECT_EQ(out->volumes().size(), 2u);
  EXPECT_NEAR(stateVolume("a"), 0.8, 1e-9);
  EXPECT_EQ(manager().ActiveKeys(), std::vector<std::string>{"a"});  // the fade-out never stopped it
}

TEST_F(AudioManagerFade, NewFadeReplacesRunningOne) {
  ASSERT_FALSE(manager().Play("a", rig.kTwoSeconds, false, false, 1.0, 0, std::nullopt));
  auto out = output();
  ASSERT_FALSE(manager().FadeOut("a", 400));
  stepTo(40, out);  // 0.9
  rig.clock->advanceTo(at(60));
  // Two steps of 0.05 take 0.9 to 1.0, timed from the new fade's start at 60 ms rather than the
  // old grid.
  ASSERT_FALSE(manager().FadeIn("a", 80, 1.0));  // from 0.9, steps due at 100 and 140
  stepTo(100, out);
  EXPECT_NEAR(out->volume(), 0.95, 1e-9);
  stepTo(140, out);
  EXPECT_NEAR(out->volume(), 1.0, 1e-9);
  rig.clock->advance(milliseconds(1000));
  // Three stores in all: 0.9, 0.95 and 1.0.
  EXPECT_EQ(out->volumes().size(), 3u);
  EXPECT_EQ(manager().ActiveKeys(), std::vector<std::string>{"a"});
}

TEST_F(AudioManagerFade, MutedFadeMovesVolumeSilentlyAndUnmuteAppliesIt) {
  ASSERT_FALSE(manager().Play("a", rig.kTwoSeconds, false, false, 0.0, 0, std::nullopt));
  auto out = output();
  manager().SetMuted(true);
  ASSERT_FALSE(manager().FadeIn("a", 400, 0.8));
  // Fading from 0 to 0.8 over 400 ms moves 0.08 per step, so five steps bring the stored state to
  // 0.4 while the output receives only zeros.
  for (int step = 1; step <= 5; ++step) stepTo(40 * step, out);
  for (double volume : out->volumes()) EXPECT_DOUBLE_EQ(volume, 0);
  EXPECT_NEAR(stateVolume("a"), 0.4, 1e-9);
  manager().SetMuted(false);
  EXPECT_NEAR(out->volume(), 0.4, 1e-9);
}

TEST_F(AudioManagerFade, SeekAndRestartEndFadeAndKeepVolumeReached) {
  for (bool restart : {false, true}) {
    FakeAudioRig local;
    auto& m = *local.manager;
    ASSERT_FALSE(m.Play("a", local.kTwoSeconds, false, false, 1.0, 0, std::nullopt));
    auto first = local.outputs.last();
    ASSERT_FALSE(m.FadeOut("a", 400));
    for (int step = 1; step <= 3; ++step) {
      ASSERT_TRUE(local.clock->waitForSleeper(local.clock->start() + milliseconds(40 * step)));
      const size_t before = first->volumes().size();
      local.clock->advanceTo(local.clock->start() + milliseconds(40 * step));
      ASSERT_TRUE(waitUntil([&] { return first->volumes().size() > before; }));
    }
    // Three steps of 0.1 leave 0.7. Both actions open a new output at that volume and cancel the
    // fade, so the new output never gets a volume call.
    ASSERT_FALSE(restart ? m.Restart("a") : m.Seek("a", 500));
    auto second = local.outputs.last();
    ASSERT_NE(first, second);
    EXPECT_NEAR(second->initialVolume, 0.7, 1e-9) << restart;
    local.clock->advance(milliseconds(1000));
    local.clock->advance(milliseconds(1000));
    EXPECT_TRUE(second->volumes().empty()) << restart;
    EXPECT_EQ(m.ActiveKeys(), std::vector<std::string>{"a"}) << restart;
  }
}

// A fade task that runs into an exception ends that fade; the track plays on.
TEST_F(AudioManagerFade, ExceptionInAFadeEndsOnlyTheFade) {
  ASSERT_FALSE(manager().Play("a", rig.kTwoSeconds, true, false, 0.2, 0, std::nullopt));
  auto out = output();
  ASSERT_FALSE(manager().FadeIn("a", 200, 1.0));
  // The first fade step now throws inside the fade task.
  out->throwOnSetVolume();
  ASSERT_TRUE(rig.clock->waitForSleeper(at(40)));
  rig.clock->advanceTo(at(40));
  // The fade task is gone: nobody sleeps until the next step.
  ASSERT_TRUE(waitUntil([&] { return !rig.clock->hasSleeper(at(80)) && !rig.clock->hasSleeper(at(40)); }));
  auto state = manager().GetState("a");
  ASSERT_TRUE(state.ok()) << state.error().message;
  EXPECT_TRUE(state->IsPlaying);
  EXPECT_FALSE(out->stopped());
}

}  // namespace
}  // namespace corvane::testing
