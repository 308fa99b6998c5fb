// Synced playback on one machine: synced track handles, starts now or armed on the
// timer queue, "already playing at the right place", pause, stop and a missing file.
// The session clock and the timers are moved by hand; the audio manager plays on
// recording outputs with a hand-moved clock of its own whose wall time starts where the
// session clock starts, so positions come out exact.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "../audio/audio_manager_fakes.h"
#include "common/clock.h"
#include "sessions/audio_session_manager.h"
#include "sessions/timer_queue.h"
#include "temp_dir.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::kBytesPerSecond;
using testing::TempDir;

constexpr int64_t kLongMs = 60'000;  // "long.mp3" decodes to a minute
constexpr int64_t kLoopMs = 30'000;  // "loop.mp3" to 30 s
constexpr const char* kCode = "ABCDE-12345";

// Builds one mod holding two assets, a fake decoder, an audio manager on its own fake clock and a
// session manager driven by a hand-moved timer queue. Members are destroyed in reverse order of
// declaration, so the manager, which holds raw pointers into the audio manager and the rig, goes
// before them.
struct SchedulingRig {
  SchedulingRig() {
    mod.Name = "ModA";
    mod.ModRootPath = dir / "mods/ModA";
    mod.DynamicDataPath = dir / "data/ModA";
    std::filesystem::create_directories(mod.ModRootPath + "/data_static/sounds");
    std::filesystem::create_directories(mod.DynamicDataPath);
    std::filesystem::create_directories(dir / "files");
    const std::string fixtures = std::string(CORVANE_SOURCE_DIR) + "/tests/fixtures/mp3/";
    std::filesystem::copy_file(fixtures + "s44_stereo_440hz_1500ms.mp3", longPath());
    std::filesystem::copy_file(fixtures + "s48_stereo_1000hz_1s.mp3", loopPath());
    // The decoder is told the sizes and not the fixtures' real lengths, so "long" yields 60 s of
    // PCM and "loop" 30 s. That is what makes the loop arithmetic in the tests come out round.
    decoder.add(longPath(), kLongMs / 1000 * kBytesPerSecond);
    decoder.add(loopPath(), kLoopMs / 1000 * kBytesPerSecond);
    audio = std::make_unique<AudioManager>(AudioManagerOptions{decoder.loader(), outputs.factory(), audioClock});

    AudioSessionDeps deps;
    // Every service call answers with an empty object and no error, so scheduling never depends on
    // a relay.
    deps.callService = [](const std::string&, const json::Value&) {
      return ServiceCallResult{json::Value::object(), std::nullopt};
    };
    deps.audio = audio.get();
    deps.timers = timers;
    // Session time is read from the manual queue, so it moves only through advanceBy and the
    // queue's own advanceBy calls.
    deps.localNowMs = [t = timers] { return t->nowMs(); };
    // Counts each prepare in `decodes` and fails with "broken mp3" while `failDecode` is set.
    // Tests use the count to tell a start prepared ahead through this loader from one played at
    // once.
    deps.loadPcm = [this](const std::string& path) -> Result<PcmBuffer> {
      ++decodes;
      if (failDecode) return Error{"broken mp3"};
      return decoder.loader()(path);
    };
    deps.filesDir = dir / "files";
    // Armed starts fire kLeadMs (150 ms) before their StartAtMs, so the output is already open
    // when the start time comes.
    deps.startLeadMs = kLeadMs;
    manager = std::make_unique<AudioSessionManager>(std::move(deps));
    // initialize returns an error only on failure; with this one mod the asset tree above must be
    // found.
    EXPECT_FALSE(manager->initialize({mod}).has_value());
  }

  std::string longPath() const { return mod.ModRootPath + "/data_static/sounds/long.mp3"; }
  std::string loopPath() const { return mod.ModRootPath + "/data_static/sounds/loop.mp3"; }

  /// A record of `id` on the session clock: started `agoMs` ago (negative: in the future).
  AudioSessionTrack record(const std::string& id, int64_t agoMs, bool loop = false) {
    AudioSessionTrack t;
    t.TrackID = id;
    t.AssetID = loop ? "sounds/loop.mp3" : "sounds/long.mp3";
    t.RelativePath = t.AssetID;
    // The hash is taken from the copied file itself, so the manager's local asset check matches.
    t.AssetHash = *hashFileSHA256(loop ? loopPath() : longPath());
    // The sign picks the direction: agoMs = -3000 gives a StartAtMs 3 s after the queue's current
    // time, and 1500 gives one 1.5 s before it.
    t.StartAtMs = timers->nowMs() - agoMs;
    t.Loop = loop;
    return t;
  }

  void schedule(const AudioSessionTrack& track) { manager->scheduleTrackPlayback(kCode, track); }
  /// Moves the session clock (firing due timers) and the audio manager's clock together.
  void advanceBy(int64_t ms) {
    audioClock->advance(std::chrono::milliseconds(ms));
    timers->advanceBy(ms);
  }

  std::optional<AudioTrackState> state(const std::string& id) {
    // The handle has the form "synced:<code>:<track>", as the first test checks, so this reads the
    // audio manager's entry for the track.
    auto s = audio->GetState(syncedTrackHandle(kCode, id));
    if (!s) return std::nullopt;
    return *s;
  }

  static constexpr int64_t kLeadMs = 150;
  TempDir dir;
  MonitoredMod mod;
  testing::FakeDecoder decoder;
  testing::FakeOutputFactory outputs;
  std::shared_ptr<testing::FakeClock> audioClock = std::make_shared<testing::FakeClock>();
  std::shared_ptr<ManualTimerQueue> timers =
      std::make_shared<ManualTimerQueue>(testing::FakeClock::kUnixStartNs / 1'000'000);
  std::atomic<int> decodes{0};
  std::atomic<bool> failDecode{false};
  std::unique_ptr<AudioManager> audio;
  std::unique_ptr<AudioSessionManager> manager;  // last: goes first
};

// Track ids may contain colons, so only the first colon after the code splits them. Both parts are
// trimmed, and blank parts or a prefix in other case are rejected.
TEST(SyncedTrackHandleTest, SplitsAtTheFirstColonAfterThePrefix) {
  EXPECT_EQ(syncedTrackHandle("ABCDE-12345", "music"), "synced:ABCDE-12345:music");
  struct Case {
    const char* handle;
    bool ok;
    const char* code;
    const char* track;
  };
  const Case cases[] = {
      {"synced:ABCDE-12345:a:b", true, "ABCDE-12345", "a:b"},
      {"synced:ABCDE-12345: music ", true, "ABCDE-12345", "music"},
      {"synced:ABCDE-12345", false, "", ""},
      {"synced:   :music", false, "", ""},
      {"synced:ABCDE-12345:  ", false, "", ""},
      {"ABCDE-12345:music", false, "", ""},
      {"SYNCED:ABCDE-12345:music", false, "", ""},
  };
  // Example: "synced:ABCDE-12345:a:b" gives code "ABCDE-12345" and track "a:b", while
  // "synced:ABCDE-12345:  " fails because its track is blank.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.handle);
    auto parsed = parseSyncedTrackHandle(c.handle);
    ASSERT_EQ(parsed.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(parsed->first, c.code);
      EXPECT_EQ(parsed->second, c.track);
    }
  }
}

// A start 3 s ahead is prepared through loadPcm when it is scheduled: one decode, one armed timer
// and no output yet.
TEST(SyncedSchedulingTest, AStartAheadIsDecodedAtOnceAndStartsFromItsOffsetWhenTheTimerFires) {
  SchedulingRig rig;
  AudioSessionTrack track = rig.record("music", -3000);
  track.OffsetMs = 250;
  rig.schedule(track);
  EXPECT_EQ(rig.decodes.load(), 1);
  EXPECT_EQ(rig.manager->scheduledCount(), 1u);
  EXPECT_EQ(rig.timers->pending(), 1u);
  EXPECT_EQ(rig.outputs.count(), 0u);

  // The timer fires the lead before the start: the stream is open at the start time.
  rig.advanceBy(3000 - SchedulingRig::kLeadMs - 1);
  EXPECT_EQ(rig.outputs.count(), 0u);
  rig.advanceBy(1);
  ASSERT_EQ(rig.outputs.count(), 1u);
  EXPECT_EQ(rig.manager->scheduledCount(), 0u);
  auto state = rig.state("music");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->PositionMs, 250);  // held at the offset through the lead-in
  // 150 ms of lead plus 400 ms of play gives 250 + 400 = 650. The lead-in adds nothing to the
  // position; play counts from StartAtMs.
  rig.advanceBy(SchedulingRig::kLeadMs + 400);
  EXPECT_EQ(rig.state("music")->PositionMs, 650);
  EXPECT_EQ(rig.decodes.load(), 1);  // the timer found nothing more to decode here
}

// A start already past is played directly with no armed timer. `decodes` stays 0 because that path
// uses the audio manager's own loader, not deps.loadPcm.
TEST(SyncedSchedulingTest, AStartThatHasPassedPlaysAtOnceFromWhereTheRecordIsNow) {
  struct Case {
    const char* name;
    int64_t agoMs;
    bool loop;
    int64_t expectedMs;  // at the moment of scheduling on the session clock
  };
  // Traces: 1500 ms late gives 1500. 70 000 ms on a 30 000 ms loop wraps to 70 000 mod 30 000 = 10
  // 000. A start 100 ms ahead, inside the 150 ms lead, opens now and sits at offset 0.
  const Case cases[] = {
      {"1.5 s late", 1500, false, 1500},
      {"70 s late on a 30 s loop", 70'000, true, 10'000},
      {"within the lead: opened now, from the offset", -100, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SchedulingRig rig;
    rig.schedule(rig.record("music", c.agoMs, c.loop));
    EXPECT_EQ(rig.manager->scheduledCount(), 0u);
    EXPECT_EQ(rig.decodes.load(), 0);
    auto state = rig.state("music");
    ASSERT_TRUE(state) << rig.manager->lastError();
    EXPECT_TRUE(state->IsPlaying);
    EXPECT_EQ(state->PositionMs, c.expectedMs);
  }
}

// Rescheduling the same track compares the new record with what plays. Only a volume difference of
// at least 0.05 or a position more than 500 ms off restarts it.
TEST(SyncedSchedulingTest, ATrackAlreadyPlayingAtTheRightPlaceIsLeftAlone) {
  struct Case {
    const char* name;
    bool loop;
    int64_t agoMs;
    int64_t sessionStepMs;  // the session clock moves, the audio clock does not
    double volumeChange;
    bool restarted;
  };
  // In the last case the expected position is (29 900 + 200) mod 30 000 = 100 while the track is
  // still at 29 900. The distance is measured around the loop as 200 ms, not 29 800, so the track
  // is not restarted.
  const Case cases[] = {
      {"the same record again", false, 1500, 0, 0, false},
      {"volume off by 0.05", false, 1500, 0, -0.05, true},
      {"volume off by 0.01", false, 1500, 0, -0.01, false},
      {"position off by more than 500 ms", false, 1500, 800, 0, true},
      // 29.9 s into a 30 s loop against 0.1 s after its wrap: 200 ms apart around the loop.
      {"just before the loop's end against just after the wrap", true, 29'900, 200, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SchedulingRig rig;
    AudioSessionTrack track = rig.record("music", c.agoMs, c.loop);
    rig.schedule(track);
    ASSERT_EQ(rig.outputs.count(), 1u) << rig.manager->lastError();
    rig.timers->advanceBy(c.sessionStepMs);  // the audio clock stays: the track falls behind
    track.Volume += c.volumeChange;
    rig.schedule(track);
    EXPECT_EQ(rig.outputs.count(), c.restarted ? 2u : 1u);
    // The first output must still be running unless a restart was expected.
    EXPECT_FALSE(rig.outputs.at(0)->stopped() && !c.restarted);
  }
}

// StartAtMs 0 is taken as long past. A loop lands somewhere inside its length, and a one-shot
// lands on its last frame and needs no timer.
TEST(SyncedSchedulingTest, ARecordWithoutAStartTimeCountsAsStartedLongAgo) {
  SchedulingRig rig;
  AudioSessionTrack loop = rig.record("loop", 0, true);
  loop.StartAtMs = 0;
  rig.schedule(loop);
  auto state = rig.state("loop");
  ASSERT_TRUE(state) << rig.manager->lastError();
  EXPECT_GE(state->PositionMs, 0);
  EXPECT_LT(state->PositionMs, kLoopMs);

  AudioSessionTrack once = rig.record("once", 0);
  once.StartAtMs = 0;
  rig.schedule(once);
  ASSERT_EQ(rig.outputs.count(), 2u);
  // Placed on its last frame, so it ends at once.
  EXPECT_EQ(rig.outputs.last()->offset, kLongMs / 1000 * kBytesPerSecond - kFrameBytes);
  EXPECT_EQ(rig.manager->scheduledCount(), 0u);
}

// Pausing an armed start drops it, so no output ever opens for it. Pausing a playing track keeps
// it in the audio manager in a paused state.
TEST(SyncedSchedulingTest, PauseCancelsAnArmedStartOrPausesAPlayingTrack) {
  SchedulingRig rig;
  rig.schedule(rig.record("armed", -3000));
  rig.schedule(rig.record("playing", 1000));
  ASSERT_EQ(rig.manager->scheduledCount(), 1u);

  rig.manager->pauseOrCancelTrack(kCode, "armed");
  rig.manager->pauseOrCancelTrack(kCode, "playing");
  EXPECT_EQ(rig.manager->scheduledCount(), 0u);
  rig.timers->advanceBy(5000);
  EXPECT_FALSE(rig.state("armed"));
  auto playing = rig.state("playing");
  ASSERT_TRUE(playing);
  EXPECT_TRUE(playing->IsPaused);
  // Only the track that was already playing ever opened an output.
  EXPECT_EQ(rig.outputs.count(), 1u);
}

// Stop clears both kinds: the armed timer goes, and the playing track leaves the audio manager's
// active keys.
TEST(SyncedSchedulingTest, StopRemovesBothAnArmedStartAndAPlayingTrack) {
  SchedulingRig rig;
  rig.schedule(rig.record("armed", -3000));
  rig.schedule(rig.record("playing", 1000));
  rig.manager->stopTrackPlayback(kCode, "armed");
  rig.manager->stopTrackPlayback(kCode, "playing");
  EXPECT_EQ(rig.manager->scheduledCount(), 0u);
  rig.timers->advanceBy(5000);
  EXPECT_TRUE(rig.audio->ActiveKeys().empty());
  EXPECT_EQ(rig.outputs.count(), 1u);
}

// A second record for the same track replaces the armed start, and the count stays 1. The new
// start is due at 5000 - 150 = 4850 ms.
TEST(SyncedSchedulingTest, ARescheduledStartReplacesTheArmedOne) {
  SchedulingRig rig;
  AudioSessionTrack track = rig.record("music", -3000);
  rig.schedule(track);
  track.StartAtMs += 2000;
  track.OffsetMs = 700;
  rig.schedule(track);
  EXPECT_EQ(rig.manager->scheduledCount(), 1u);
  rig.timers->advanceBy(3000);
  EXPECT_EQ(rig.outputs.count(), 0u);  // the first start was cancelled
  rig.timers->advanceBy(2000);
  ASSERT_EQ(rig.outputs.count(), 1u);
  // Only the session clock moved here, not the audio clock, so the position is at least the 700 ms
  // offset.
  EXPECT_GE(rig.state("music")->PositionMs, 700);
}

// A record whose asset is not on disk is skipped. The playing "music" keeps its output, and the
// armed "later" keeps its old start.
TEST(SyncedSchedulingTest, AMissingFileKeepsWhatPlaysAndSaysWhichAssetIsMissing) {
  SchedulingRig rig;
  rig.schedule(rig.record("music", 1000));
  rig.schedule(rig.record("later", -3000));
  AudioSessionTrack missing = rig.record("music", 0);
  missing.AssetID = "sounds/gone.mp3";
  missing.AssetHash = "deadbeef";
  missing.RelativePath = "sounds/gone.mp3";
  rig.schedule(missing);
  AudioSessionTrack missingLater = missing;
  missingLater.TrackID = "later";
  rig.schedule(missingLater);

  // The message is built as "Missing local asset for <AssetID> (<AssetHash>)".
  EXPECT_EQ(rig.manager->lastError(), "Missing local asset for sounds/gone.mp3 (deadbeef)");
  EXPECT_EQ(rig.outputs.count(), 1u);
  EXPECT_FALSE(rig.outputs.at(0)->stopped());
  EXPECT_EQ(rig.manager->scheduledCount(), 1u);
}

// A failed prepare arms nothing. A failed open leaves no audio state for the handle. Each failure
// is reported as "<step> <AssetID> failed: <error text>".
TEST(SyncedSchedulingTest, FailuresToDecodeOrPlayLeaveTheHandleIdleAndSaySo) {
  SchedulingRig rig;
  rig.failDecode = true;
  rig.schedule(rig.record("ahead", -3000));
  EXPECT_EQ(rig.manager->lastError(), "Prepare sounds/long.mp3 failed: broken mp3");
  EXPECT_EQ(rig.manager->scheduledCount(), 0u);

  // The next output the fake factory opens fails, and its error text is what follows "Play
  // sounds/long.mp3 failed: " below.
  rig.outputs.failNext();
  rig.schedule(rig.record("now", 1000));
  EXPECT_EQ(rig.manager->lastError(), "Play sounds/long.mp3 failed: pulseaudio error: Connection refused");
  EXPECT_FALSE(rig.state("now"));
}

}  // namespace
}  // namespace corvane
