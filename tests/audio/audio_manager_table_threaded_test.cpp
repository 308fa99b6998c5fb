// The track table with a recording output and a hand-moved clock: what each
// operation does to the table, the output streams, the position clock and mute.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "audio_manager_fakes.h"

namespace corvane::testing {
namespace {

using std::chrono::milliseconds;

// Same pattern as the synced tests: a failed read is recorded, and a default-constructed state is
// returned so the field checks that follow fail too.
AudioTrackState stateOf(AudioManager& manager, const std::string& key) {
  auto state = manager.GetState(key);
  EXPECT_TRUE(state.ok()) << (state.ok() ? "" : state.error().message);
  return state.ok() ? *state : AudioTrackState{};
}

// One Play creates one output stream fed from the start at the given volume. The table then
// reports the track as playing at position 0, and ActiveKeys lists it.
TEST(AudioManagerTable, PlayRegistersTrackAndOpensOneStream) {
  FakeAudioRig rig;
  ASSERT_FALSE(rig.manager->Play("a", rig.kTwoSeconds, false, false, 0.5, 0, std::nullopt));
  ASSERT_EQ(rig.outputs.count(), 1u);
  auto output = rig.outputs.last();
  EXPECT_EQ(output->offset, 0);
  EXPECT_DOUBLE_EQ(output->initialVolume, 0.5);
  EXPECT_FALSE(output->startPaused);
  // The two-second fixture decodes to exactly two seconds of bytes, and the whole buffer is handed
  // to the output.
  EXPECT_EQ(output->pcm->size(), size_t(2 * kBytesPerSecond));

  auto state = stateOf(*rig.manager, "a");
  EXPECT_EQ(state.Key, "a");
  EXPECT_EQ(state.Path, rig.kTwoSeconds);
  EXPECT_TRUE(state.IsPlaying);
  EXPECT_FALSE(state.IsPaused);
  EXPECT_EQ(state.PositionMs, 0);
  EXPECT_EQ(state.DurationMs, 2000);
  EXPECT_DOUBLE_EQ(state.Volume, 0.5);
  EXPECT_FALSE(state.Loop);
  EXPECT_EQ(rig.manager->ActiveKeys(), std::vector<std::string>{"a"});
}

TEST(AudioManagerTable, PlayFailuresLeaveTableUnchanged) {
  FakeAudioRig rig;
  // Registers "a" first so that each failure below can be checked for not disturbing an existing
  // track under the same key.
  ASSERT_FALSE(rig.manager->Play("a", rig.kTwoSeconds, false, false, std::nullopt, 0, std::nullopt));

  // The key check runs before anything else. Here the path is valid, and the key error is still
  // what comes back.
  auto err = rig.manager->Play("", rig.kTwoSeconds, false, false, std::nullopt, 0, std::nullopt);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "audio key is required");
  err = rig.manager->Play("b", "", false, false, std::nullopt, 0, std::nullopt);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "audio path is required");
  // The decoder's error passes through unchanged.
  err = rig.manager->Play("a", "/music/missing.mp3", false, false, std::nullopt, 0, std::nullopt);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "open /music/missing.mp3: no such file or directory");
  // So does the output's; the track already under the key keeps playing.
  rig.outputs.failNext();
  err = rig.manager->Play("a", rig.kHalfSecond, false, false, std::nullopt, 0, std::nullopt);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "pulseaudio error: Connection refused");

  // None of the failed calls created an output, stopped the first one, or changed what "a" points
  // to.
  EXPECT_EQ(rig.outputs.count(), 1u);
  EXPECT_FALSE(rig.outputs.at(0)->stopped());
  EXPECT_EQ(stateOf(*rig.manager, "a").Path, rig.kTwoSeconds);
  EXPECT_EQ(rig.manager->ActiveKeys(), std::vector<std::string>{"a"});
}

// Every per-key operation on a key never played returns the same "not active" message, rather than
// creating or silently ignoring the track.
TEST(AudioManagerTable, UnknownKeyIsNotActiveForEveryOperation) {
  FakeAudioRig rig;
  auto& m = *rig.manager;
  const std::vector<std::pair<const char*, std::function<Status()>>> operations = {
      {"Pause", [&] { return m.Pause("ghost"); }},
      {"Resume", [&] { return m.Resume("ghost"); }},
      {"Stop", [&] { return m.Stop("ghost"); }},
      {"SetVolume", [&] { return m.SetVolume("ghost", 0.5); }},
      {"FadeIn", [&] { return m.FadeIn("ghost", 100, std::nullopt); }},
      {"FadeOut", [&] { return m.FadeOut("ghost", 100); }},
      {"Seek", [&] { return m.Seek("ghost", 100); }},
      {"Restart", [&] { return m.Restart("ghost"); }},
      {"GetState", [&]() -> Status {
         // GetState returns a value-or-error. It is turned into a Status here so it fits the same
         // list as the other operations.
         auto state = m.GetState("ghost");
         return state.ok() ? Status() : state.error();
       }},
  };
  for (auto& [name, operation] : operations) {
    auto err = operation();
    ASSERT_TRUE(err) << name;
    EXPECT_EQ(err->message, "audio 'ghost' is not active") << name;
  }
}

// A second Play under an active key stops the old stream and installs the new one. Neither the old
// stream's end nor the replacement itself reaches the finished handler.
TEST(AudioManagerTable, PlayOnActiveKeyReplacesTrackSilently) {
  FakeAudioRig rig;
  FinishedTracks finished;
  rig.manager->setTrackFinishedHandler(finished.handler());
  ASSERT_FALSE(rig.manager->Play("a", rig.kTwoSeconds, false, false, std::nullopt, 0, std::nullopt));
  ASSERT_FALSE(rig.manager->Play("a", rig.kHalfSecond, false, false, std::nullopt, 0, std::nullopt));

  ASSERT_EQ(rig.outputs.count(), 2u);
  EXPECT_TRUE(rig.outputs.at(0)->stopped());
  EXPECT_FALSE(rig.outputs.at(1)->stopped());
  EXPECT_EQ(stateOf(*rig.manager, "a").Path, rig.kHalfSecond);
  // The old watcher notices it was replaced and reports nothing.
  rig.outputs.at(0)->finish();
  rig.clock->advance(milliseconds(100));
  rig.clock->advance(milliseconds(100));
  // Once a watcher is waiting for the check at 300, the checks at 100 and 200 are done, so any
  // report from the old track would already be recorded.
  ASSERT_TRUE(rig.clock->waitForSleeper(rig.clock->start() + milliseconds(300)));
  EXPECT_TRUE(finished.seen().empty());
  EXPECT_EQ(rig.manager->ActiveKeys(), std::vector<std::string>{"a"});
}

// Start offsets are clamped or wrapped against the 2 s track: 500 ms gives half a second of bytes,
// and 2000 or 9000 ms give the last frame at position 2000. A negative offset gives 0. When
// looping, 5000 mod 2000 = 1000 ms, which is kBytesPerSecond bytes.
TEST(AudioManagerTable, StartOffsetAtOrPastEndPlaysLastFrame) {
  struct Case {
    int64_t offsetMs;
    bool loop;
    int64_t expectOffset;
    int64_t expectPositionMs;
  };
  const int64_t length = 2 * kBytesPerSecond;
  const Case cases[] = {
      {0, false, 0, 0},
      {500, false, kBytesPerSecond / 2, 500},
      {2000, false, length - kFrameBytes, 2000},
      {9000, false, length - kFrameBytes, 2000},
      {-40, false, 0, 0},
      {5000, true, kBytesPerSecond, 1000},  // wraps: 5 s mod 2 s
  };
  for (const auto& c : cases) {
    FakeAudioRig rig;
    // Started paused, so the position read right after reflects only the offset handling and no
    // clock time.
    ASSERT_FALSE(rig.manager->Play("a", rig.kTwoSeconds, c.loop, true, std::nullopt, c.offsetMs, std::nullopt));
    EXPECT_EQ(rig.outputs.last()->offset, c.expectOffset) << c.offsetMs;
    EXPECT_EQ(stateOf(*rig.manager, "a").PositionMs, c.expectPositionMs) << c.offsetMs;
  }
}

// The position advances only while playing. The 700 ms paused add nothing, so 250 + 100 = 350
// after the resume.
TEST(AudioManagerTable, PositionClockFollowsPlayPauseResume) {
  FakeAudioRig rig;
  auto& m = *rig.manager;
  ASSERT_FALSE(m.Play("a", rig.kTwoSeconds, false, false, std::nullopt, 0, std::nullopt));
  rig.clock->advance(milliseconds(250));
  EXPECT_EQ(stateOf(m, "a").PositionMs, 250);

  ASSERT_FALSE(m.Pause("a"));
  EXPECT_TRUE(rig.outputs.last()->paused());
  rig.clock->advance(milliseconds(700));
  auto paused = stateOf(m, "a");
  EXPECT_EQ(paused.PositionMs, 250);
  EXPECT_TRUE(paused.IsPaused);
  EXPECT_FALSE(paused.IsPlaying);

  ASSERT_FALSE(m.Resume("a"));
  rig.clock->advance(milliseconds(100));
  EXPECT_EQ(stateOf(m, "a").PositionMs, 350);
  // Resuming a playing track changes nothing about its clock.
  ASSERT_FALSE(m.Resume("a"));
  rig.clock->advance(milliseconds(50));
  // 350 + 50 = 400: the repeated Resume neither reset nor restarted the clock.
  EXPECT_EQ(stateOf(m, "a").PositionMs, 400);
  // A non-looping track's position stops at its duration.
  rig.clock->advance(milliseconds(5000));
  // 400 + 5000 would be 5400, but a non-looping track is clamped to its 2000 ms duration.
  EXPECT_EQ(stateOf(m, "a").PositionMs, 2000);
}

// A track started paused at 300 ms ignores the 400 ms that pass while paused. After Resume, 40 ms
// later it reports 300 + 40 = 340.
TEST(AudioManagerTable, TrackStartedPausedKeepsItsPositionUntilResumed) {
  FakeAudioRig rig;
  ASSERT_FALSE(rig.manager->Play("a", rig.kTwoSeconds, false, true, std::nullopt, 300, std::nullopt));
  EXPECT_TRUE(rig.outputs.last()->startPaused);
  rig.clock->advance(milliseconds(400));
  auto state = stateOf(*rig.manager, "a");
  EXPECT_FALSE(state.IsPlaying);
  EXPECT_TRUE(state.IsPaused);
  EXPECT_EQ(state.PositionMs, 300);
  ASSERT_FALSE(rig.manager->Resume("a"));
  rig.clock->advance(milliseconds(40));
  EXPECT_EQ(stateOf(*rig.manager, "a").PositionMs, 340);
}

// A looping half-second track reports elapsed time modulo its duration: 1250 mod 500 = 250.
TEST(AudioManagerTable, LoopingPositionWrapsAtDuration) {
  FakeAudioRig rig;
  ASSERT_FALSE(rig.manager->Play("a", rig.kHalfSecond, true, false, std::nullopt, 0, std::nullopt));
  rig.clock->advance(milliseconds(1250));
  auto state = stateOf(*rig.manager, "a");
  EXPECT_EQ(state.PositionMs, 250);
  EXPECT_TRUE(state.Loop);
}

// Stop removes one key and StopAll the rest. A stop is not an end, so the finished handler is
// never called for either.
TEST(AudioManagerTable, StopAndStopAllRemoveWithoutNotification) {
  FakeAudioRig rig;
  FinishedTracks finished;
  rig.manager->setTrackFinishedHandler(finished.handler());
  for (const char* key : {"a", "b", "c"}) {
    ASSERT_FALSE(rig.manager->Play(key, rig.kTwoSeconds, false, false, std::nullopt, 0, std::nullopt));
  }
  ASSERT_FALSE(rig.manager->Stop("b"));
  // Outputs are recorded in creation order, so index 1 is "b".
  EXPECT_TRUE(rig.outputs.at(1)->stopped());
  auto keys = rig.manager->ActiveKeys();
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "c"}));

  rig.manager->StopAll();
  EXPECT_TRUE(rig.manager->ActiveKeys().empty());
  // Every stream, including "b" which was stopped earlier, was stopped exactly once: StopAll
  // touches only what is still in the table.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(rig.outputs.at(i)->stopCalls(), 1) << i;
  rig.manager->StopAll();  // nothing left: no error, nothing stopped twice
  EXPECT_TRUE(finished.seen().empty());
}

// Mute sets every output's volume to 0 but keeps each track's own volume in the table, and
// unmuting restores it. SetMuted and ToggleMuted return the muted state after the call.
TEST(AudioManagerTable, MuteSilencesOutputsAndKeepsOwnersVolumes) {
  FakeAudioRig rig;
  auto& m = *rig.manager;
  ASSERT_FALSE(m.Play("a", rig.kTwoSeconds, false, false, 0.25, 0, std::nullopt));
  ASSERT_FALSE(m.Play("b", rig.kTwoSeconds, false, false, 2.0, 0, std::nullopt));  // clamped to 1
  EXPECT_FALSE(m.IsMuted());

  EXPECT_TRUE(m.SetMuted(true));
  EXPECT_TRUE(m.IsMuted());
  // Both outputs are silent, yet the table still reports "a" at the 0.25 it was given.
  EXPECT_DOUBLE_EQ(rig.outputs.at(0)->volume(), 0);
  EXPECT_DOUBLE_EQ(rig.outputs.at(1)->volume(), 0);
  EXPECT_DOUBLE_EQ(stateOf(m, "a").Volume, 0.25);

  // While muted a new track starts silent and a volume change is only remembered.
  ASSERT_FALSE(m.Play("c", rig.kTwoSeconds, false, false, 0.5, 0, std::nullopt));
  EXPECT_DOUBLE_EQ(rig.outputs.at(2)->initialVolume, 0);
  EXPECT_DOUBLE_EQ(stateOf(m, "c").Volume, 0.5);
  ASSERT_FALSE(m.SetVolume("a", 0.75));
  EXPECT_DOUBLE_EQ(rig.outputs.at(0)->volume(), 0);
  EXPECT_DOUBLE_EQ(stateOf(m, "a").Volume, 0.75);

  // Unmuting restores each stored volume: 0.75 for "a" (set while muted), 1 for "b" (clamped from
  // 2.0), and 0.5 for "c" (started while muted).
  EXPECT_FALSE(m.ToggleMuted());
  EXPECT_DOUBLE_EQ(rig.outputs.at(0)->volume(), 0.75);
  EXPECT_DOUBLE_EQ(rig.outputs.at(1)->volume(), 1);
  EXPECT_DOUBLE_EQ(rig.outputs.at(2)->volume(), 0.5);
  EXPECT_TRUE(m.ToggleMuted());
  EXPECT_FALSE(m.SetMuted(false));
}

TEST(AudioManagerTable, SetVolumeClampsToUnitRange) {
  FakeAudioRig rig;
  ASSERT_FALSE(rig.manager->Play("a", rig.kTwoSeconds, false, false, std::nullopt, 0, std::nullopt));
  const std::pair<double, double> cases[] = {{0.3, 0.3}, {1.5, 1}, {-1, 0}, {0, 0}, {1, 1}};
  for (auto [asked, expected] : cases) {
    ASSERT_FALSE(rig.manager->SetVolume("a", asked));
    EXPECT_DOUBLE_EQ(rig.outputs.last()->volume(), expected) << asked;
    EXPECT_DOUBLE_EQ(stateOf(*rig.manager, "a").Volume, expected) << asked;
  }
}

TEST(AudioManagerTable, SeekReplacesStreamKeepingPauseAndVolume) {
  FakeAudioRig rig;
  auto& m = *rig.manager;
  ASSERT_FALSE(m.Play("a", rig.kTwoSeconds, false, false, 0.8, 0, AudioTrackOwner{"/tmp/x", "s1"}));
  ASSERT_FALSE(m.SetVolume("a", 0.4));
  ASSERT_FALSE(m.Pause("a"));

  ASSERT_FALSE(m.Seek("a", 1500));
  ASSERT_EQ(rig.outputs.count(), 2u);
  auto fresh = rig.outputs.at(1);
  EXPECT_TRUE(rig.outputs.at(0)->stopped());
  EXPECT_EQ(fresh->pcm, rig.outputs.at(0)->pcm);  // same buffer, no second decode
  // 1500 ms is one and a half seconds of bytes.
  EXPECT_EQ(fresh->offset, kBytesPerSecond * 3 / 2);
  EXPECT_TRUE(fresh->startPaused);
  EXPECT_DOUBLE_EQ(fresh->initialVolume, 0.4);
  auto state = stateOf(m, "a");
  EXPECT_EQ(state.PositionMs, 1500);
  EXPECT_TRUE(state.IsPaused);
  EXPECT_DOUBLE_EQ(state.Volume, 0.4);

  // Seeking past the end of a non-looping track lands on its last frame.
  ASSERT_FALSE(m.Seek("a", 60000));
  EXPECT_EQ(rig.outputs.last()->offset, 2 * kBytesPerSecond - kFrameBytes);
  EXPECT_EQ(stateOf(m, "a").PositionMs, 2000);
}

// A looping seek wraps: 5000 mod 2000 = 1000 ms, which is kBytesPerSecond bytes. The new stream
// keeps the loop flag.
TEST(AudioManagerTable, SeekOnLoopingTrackWrapsPosition) {
  FakeAudioRig rig;
  ASSERT_FALSE(rig.manager->Play("a", rig.kTwoSeconds, true, false, std::nullopt, 0, std::nullopt));
  ASSERT_FALSE(rig.manager->Seek("a", 5000));  // 2.5 × the duration
  EXPECT_EQ(rig.outputs.last()->offset, kBytesPerSecond);
  EXPECT_TRUE(rig.outputs.last()->loop);
  EXPECT_EQ(stateOf(*rig.manager, "a").PositionMs, 1000);
}

// Restart opens a stream from offset 0 and unpauses it. Because mute is on, the stream starts at
// volume 0, while the table keeps the 0.6 the track was played with.
TEST(AudioManagerTable, RestartPlaysFromZeroWhilePausedOrMuted) {
  FakeAudioRig rig;
  auto& m = *rig.manager;
  ASSERT_FALSE(m.Play("a", rig.kTwoSeconds, false, false, 0.6, 700, std::nullopt));
  ASSERT_FALSE(m.Pause("a"));
  m.SetMuted(true);
  ASSERT_FALSE(m.Restart("a"));
  auto fresh = rig.outputs.last();
  EXPECT_EQ(rig.outputs.count(), 2u);
  EXPECT_EQ(fresh->offset, 0);
  EXPECT_FALSE(fresh->startPaused);
  EXPECT_DOUBLE_EQ(fresh->initialVolume, 0);  // muted
  auto state = stateOf(m, "a");
  EXPECT_FALSE(state.IsPaused);
  EXPECT_EQ(state.PositionMs, 0);
  EXPECT_DOUBLE_EQ(state.Volume, 0.6);
}

TEST(AudioManagerTable, FailedReplacementKeepsCurrentTrack) {
  FakeAudioRig rig;
  ASSERT_FALSE(rig.manager->Play("a", rig.kTwoSeconds, false, false, std::nullopt, 0, std::nullopt));
  rig.clock->advance(milliseconds(300));
  // The unary plus turns each captureless lambda into a plain function pointer, so both share one
  // type for the initializer list.
  for (auto operation : {+[](AudioManager& m) { return m.Seek("a", 1000); },
                         +[](AudioManager& m) { return m.Restart("a"); }}) {
    // Each operation meets a failing output creation and must return that error unchanged.
    rig.outputs.failNext();
    auto err = operation(*rig.manager);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message, "pulseaudio error: Connection refused");
  }
  EXPECT_EQ(rig.outputs.count(), 1u);
  EXPECT_FALSE(rig.outputs.at(0)->stopped());
  // The first stream is the only one ever created and is still running. The position of 300 shows
  // the clock was neither reset nor moved by the failed calls.
  EXPECT_EQ(stateOf(*rig.manager, "a").PositionMs, 300);
}

}  // namespace
}  // namespace corvane::testing
