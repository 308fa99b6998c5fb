// The audio manager on a real PulseAudio server: what a mod's track sounds like on the
// way out. Each test plays into its own null sink and records its monitor.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "audio/audio_manager.h"
#include "audio_manager_fakes.h"
#include "pulse_sink_recorder.h"
#include "common/clock.h"
#include "common/json.h"
#include "common/paths.h"
#include "temp_dir.h"
#include "wait.h"

namespace corvane::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kTone = std::string(CORVANE_SOURCE_DIR) + "/tests/fixtures/mp3/s44_stereo_440hz_1500ms.mp3";
constexpr int64_t kToneMs = 1500;
constexpr double kToneHz = 440;

class AudioManagerPulseAudio : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pulseAudioAvailable()) GTEST_SKIP() << "no PulseAudio server (PULSE_SERVER unset)";
    sink = std::make_unique<PrivateNullSink>();
    ASSERT_TRUE(sink->ok()) << "pactl could not load a null sink";
    // Streams opened from now on go to our sink (libpulse reads it per connection).
    ::setenv("PULSE_SINK", sink->name().c_str(), 1);
    recording = std::make_unique<SinkRecording>(sink->monitor());
    ASSERT_TRUE(recording->started()) << recording->parecOutput();
    manager.setTrackFinishedHandler(finished.handler());
  }
  void TearDown() override {
    manager.shutdown();
    ::unsetenv("PULSE_SINK");
  }

  AudioTrackOwner owner() { return AudioTrackOwner{modData.path(), "s-1"}; }
  std::vector<json::Value> inbox() {
    auto parsed = json::parse(readText(modData / "inbox.json"));
    if (!parsed || !parsed->is_array()) return {};
    return std::vector<json::Value>(parsed->begin(), parsed->end());
  }
  bool gone(const std::string& key) {
    return waitUntil([&] { return !manager.GetState(key).ok(); }, seconds(20), milliseconds(10));
  }

  std::unique_ptr<PrivateNullSink> sink;
  std::unique_ptr<SinkRecording> recording;
  TempDir modData;
  FinishedTracks finished;
  AudioManager manager;  // the real decoder, output and clock
};

TEST_F(AudioManagerPulseAudio, TrackPlaysWholeThenReportsItsEnd) {
  ASSERT_FALSE(manager.Play("tone", kTone, false, false, std::nullopt, 0, owner()));
  auto state = manager.GetState("tone");
  ASSERT_TRUE(state.ok());
  EXPECT_TRUE(state->IsPlaying);
  EXPECT_EQ(state->DurationMs, kToneMs);
  EXPECT_EQ(state->Path, kTone);

  ASSERT_TRUE(gone("tone"));
  ASSERT_TRUE(waitUntil([&] { return inbox().size() == 1; }));
  EXPECT_EQ(finished.seen(), std::vector<std::string>{"tone:ended"});
  EXPECT_EQ(inbox()[0]["type"], "ended");
  EXPECT_EQ(inbox()[0]["durationMs"], kToneMs);

  SoundProfile heard(recording->finish());
  EXPECT_GE(heard.soundMs(), kToneMs * 9 / 10);
  EXPECT_LE(heard.soundMs(), kToneMs * 11 / 10);
  EXPECT_NEAR(heard.frequency(), kToneHz, kToneHz * 0.02);
}

TEST_F(AudioManagerPulseAudio, PauseFallsSilentAndResumeContinues) {
  ASSERT_FALSE(manager.Play("tone", kTone, true, false, std::nullopt, 0, owner()));
  ASSERT_TRUE(recording->waitFor([](const SoundProfile& p) { return p.soundMs() >= 300; })) << "never heard";
  ASSERT_FALSE(manager.Pause("tone"));
  const auto pausedPosition = manager.GetState("tone")->PositionMs;
  // What the server already holds is dropped; then silence until the resume.
  ASSERT_TRUE(recording->waitFor([](const SoundProfile& p) { return p.trailingSilenceMs() >= 600; }))
      << "the pause never fell silent";
  EXPECT_EQ(manager.GetState("tone")->PositionMs, pausedPosition);
  EXPECT_FALSE(manager.GetState("tone")->IsPlaying);
  const int64_t heardBeforeResume = SoundProfile(recording->samples()).soundMs();
  ASSERT_FALSE(manager.Resume("tone"));
  ASSERT_TRUE(recording->waitFor([&](const SoundProfile& p) { return p.soundMs() >= heardBeforeResume + 300; }))
      << "no sound after the resume";
  ASSERT_FALSE(manager.Stop("tone"));

  SoundProfile heard(recording->finish());
  EXPECT_GE(heard.longestInnerSilenceMs(), 600);
  EXPECT_NEAR(heard.frequency(), kToneHz, kToneHz * 0.02);
  EXPECT_TRUE(finished.seen().empty());
}

// A track whose every frame says where it is: the left channel counts frames (modulo
// kMarkPeriod, offset to stay loud), the right one holds a constant level, scaled by the
// volume. At full volume the null sink passes samples unchanged, so the recording tells
// which frame of the track was heard when.
constexpr int64_t kMarkPeriod = 30000;
constexpr int16_t kMarkLevel = 12000;

PcmBuffer markedTrack(double seconds) {
  const auto frames = static_cast<size_t>(seconds * kOutputRate);
  std::vector<uint8_t> data(frames * kFrameBytes);
  for (size_t f = 0; f < frames; ++f) {
    writeStereoFrame(data, f, static_cast<int16_t>(int64_t(f) % kMarkPeriod - kMarkPeriod / 2), kMarkLevel);
  }
  return PcmData::whole(std::move(data));
}

int64_t markOf(const std::vector<int16_t>& heard, size_t frame) { return heard[2 * frame] + kMarkPeriod / 2; }

// Runs of frames where the track was heard (right channel not silent), as [first, end).
std::vector<std::pair<size_t, size_t>> heardRuns(const std::vector<int16_t>& heard) {
  std::vector<std::pair<size_t, size_t>> runs;
  const size_t frames = heard.size() / 2;
  for (size_t f = 0; f < frames;) {
    if (heard[2 * f + 1] == 0) {
      ++f;
      continue;
    }
    const size_t first = f;
    while (f < frames && heard[2 * f + 1] != 0) ++f;
    runs.emplace_back(first, f);
  }
  return runs;
}

std::string describeRuns(const std::vector<std::pair<size_t, size_t>>& runs) {
  std::string text = "stretches of sound (frames):";
  for (auto [first, end] : runs) text += " " + std::to_string(first) + "+" + std::to_string(end - first);
  return text;
}

// Frames between two marks, wrapped to [-kMarkPeriod/2, kMarkPeriod/2): 1 for
// consecutive frames, more for a skip, 0 or less for a repeat.
int64_t markStep(int64_t from, int64_t to) {
  return ((to - from) % kMarkPeriod + kMarkPeriod + kMarkPeriod / 2) % kMarkPeriod - kMarkPeriod / 2;
}

// Places inside a run where the marks do not follow one another.
int breaksInside(const std::vector<int16_t>& heard, std::pair<size_t, size_t> run) {
  int breaks = 0;
  for (size_t f = run.first + 1; f < run.second; ++f) breaks += markStep(markOf(heard, f - 1), markOf(heard, f)) != 1;
  return breaks;
}

class AudioManagerPulseAudioMarked : public AudioManagerPulseAudio {
 protected:
  static AudioManagerOptions markedOptions() {
    AudioManagerOptions options;
    options.loadPcm = [](const std::string&) -> Result<PcmBuffer> { return markedTrack(20); };
    return options;
  }
  // Until the recording holds `frames` frames of the track in all.
  bool heardFrames(size_t frames) {
    return waitUntil([&] {
      size_t total = 0;
      for (auto [first, end] : heardRuns(recording->samples())) total += end - first;
      return total >= frames;
    }, seconds(20), milliseconds(20));
  }
  // Until the recording has caught up with a track that ended: the sink, kept running,
  // delivers silence after it.
  bool silentAgain() {
    return recording->waitFor([](const SoundProfile& p) { return p.soundMs() > 0 && p.trailingSilenceMs() >= 300; });
  }
  // A sink with no stream stops delivering to its monitor: a recording would end
  // wherever the monitor stood when the track was removed.
  void SetUp() override {
    AudioManagerPulseAudio::SetUp();
    if (sink) keepAwake = std::make_unique<SilentStream>(sink->name());
  }
  void TearDown() override {
    marked.shutdown();
    AudioManagerPulseAudio::TearDown();
  }
  std::unique_ptr<SilentStream> keepAwake;
  AudioManager marked{markedOptions()};
};

TEST_F(AudioManagerPulseAudioMarked, PauseSilencesWhatTheServerHeldAndResumeGoesOnFromTheLastFrameHeard) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("pause " + std::to_string(round + 1));
    if (round == 0) {
      ASSERT_FALSE(marked.Play("marked", "marked", false, false, 1.0, 0, std::nullopt));
    } else {
      ASSERT_FALSE(marked.Resume("marked"));
    }
    ASSERT_TRUE(heardFrames(size_t(round + 1) * kOutputRate * 6 / 10)) << "never heard";
    ASSERT_FALSE(marked.Pause("marked"));
    ASSERT_TRUE(recording->waitFor([](const SoundProfile& p) { return p.trailingSilenceMs() >= 600; }))
        << "the pause never fell silent";
  }
  ASSERT_FALSE(marked.Resume("marked"));
  ASSERT_TRUE(heardFrames(size_t{kOutputRate} * 24 / 10));
  marked.shutdown();

  const auto heard = recording->finish();
  const auto runs = heardRuns(heard);
  // One stretch of sound per play or resume: nothing leaks out while paused.
  ASSERT_EQ(runs.size(), 4u) << describeRuns(runs);
  // A resume rises over its first 5 ms, which scales the marks: they are read after it.
  constexpr size_t kAfterRamp = kOutputRate * 6 / 1000;
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE("stretch " + std::to_string(i));
    ASSERT_GT(runs[i].second, runs[i].first + kAfterRamp);
    EXPECT_EQ(breaksInside(heard, {runs[i].first + kAfterRamp, runs[i].second}), 0)
        << "a stretch of sound was repeated or skipped";
    if (i == 0) continue;
    // Where the sound stopped and where it went on: a few ms either way at most (the
    // server's latency figure runs some 5-7 ms ahead of what its sink could take back).
    const int64_t step = markStep(markOf(heard, runs[i - 1].second - 1), markOf(heard, runs[i].first + kAfterRamp)) -
                         int64_t(kAfterRamp);
    EXPECT_GE(step, 1 - int64_t{kOutputRate} * 10 / 1000) << "repeated " << 1 - step << " frames";
    EXPECT_LE(step, 1 + int64_t{kOutputRate} * 10 / 1000) << "skipped " << step - 1 << " frames";
  }
}

TEST_F(AudioManagerPulseAudioMarked, StopDropsWhatTheServerHeld) {
  ASSERT_FALSE(marked.Play("marked", "marked", false, false, 1.0, 0, std::nullopt));
  ASSERT_TRUE(heardFrames(size_t{kOutputRate}));
  const int64_t positionMs = marked.GetState("marked")->PositionMs;
  ASSERT_FALSE(marked.Stop("marked"));
  ASSERT_TRUE(silentAgain());
  const auto heard = recording->finish();
  const auto runs = heardRuns(heard);
  ASSERT_EQ(runs.size(), 1u);
  // The manager's clock and the sound agree to a few ms; the server held 500 ms that a
  // stop playing out would have added. Half of it is a margin no busy machine needs.
  const int64_t heardMs = int64_t(runs[0].second - runs[0].first) * 1000 / kOutputRate;
  EXPECT_LT(heardMs, positionMs + 250) << "the stop let what the server held play out";
}

TEST_F(AudioManagerPulseAudioMarked, FadeStepsAreHeardAsStepsAsTheyAreMade) {
  ASSERT_FALSE(marked.Play("marked", "marked", false, false, 1.0, 0, std::nullopt));
  ASSERT_TRUE(heardFrames(size_t{kOutputRate} / 2));
  ASSERT_FALSE(marked.FadeOut("marked", 1000));
  ASSERT_TRUE(gone("marked"));
  ASSERT_TRUE(silentAgain());
  const auto heard = recording->finish();
  const auto runs = heardRuns(heard);
  // No hole while each step replaces what the server held. PipeWire plays in cycles of
  // 256 frames and has nothing for the cycle that falls between the first step's flush
  // and its refill, written right after it: when its front end, at normal priority on a
  // busy machine, takes the refill late, one cycle is silent there. Never more.
  ASSERT_FALSE(runs.empty());
  const size_t holesAllowed = soundServerIsPipeWire() ? 1 : 0;
  ASSERT_LE(runs.size(), 1 + holesAllowed) << "the fade broke the sound up: " << describeRuns(runs);
  if (runs.size() == 2) {
    EXPECT_LE(runs[1].first - runs[0].second, 2 * 256u) << "a hole of more than two cycles: " << describeRuns(runs);
    EXPECT_EQ(heard[2 * (runs[0].second - 1) + 1], kMarkLevel) << "the hole came after the fade's first step";
  }
  // The right channel's level, stretch by stretch: full, then falling step by step.
  std::vector<std::pair<int16_t, size_t>> levels;  // level, frames
  for (size_t f = runs.front().first; f < runs.back().second; ++f) {
    const int16_t level = heard[2 * f + 1];
    if (level == 0) continue;  // the hole allowed above
    if (levels.empty() || levels.back().first != level) levels.emplace_back(level, 0);
    ++levels.back().second;
  }
  ASSERT_GE(levels.size(), 2u);
  EXPECT_EQ(levels.front().first, kMarkLevel);
  int steps = 0;
  for (size_t i = 1; i < levels.size(); ++i) {
    EXPECT_LT(levels[i].first, levels[i - 1].first) << "the level went back up at step " << i;
    steps += levels[i].second >= size_t{kOutputRate} * 20 / 1000;  // held 20 ms or more: a step heard
  }
  // 25 steps of 40 ms were made; nearly all are heard, in order, down to a quiet end.
  std::string seen;
  for (auto [level, frames] : levels) seen += std::to_string(level) + "x" + std::to_string(frames) + " ";
  EXPECT_GE(steps, 15) << seen;
  EXPECT_LT(levels.back().first, kMarkLevel / 4) << "the fade's end was cut off";
}

TEST_F(AudioManagerPulseAudio, FadeOutLowersLevelThenRemovesTrackWithoutEvent) {
  ASSERT_FALSE(manager.Play("tone", kTone, true, false, std::nullopt, 0, owner()));
  ASSERT_TRUE(recording->waitFor([](const SoundProfile& p) { return p.soundMs() >= 300; })) << "never heard";
  // The server plays what it was given up to about two seconds earlier, and the stop at
  // the end drops what it still holds: a long fade makes the fall plain to hear.
  ASSERT_FALSE(manager.FadeOut("tone", 4000));
  auto during = manager.GetState("tone");
  ASSERT_TRUE(during.ok());
  EXPECT_LT(during->Volume, 1.0 + 1e-9);
  ASSERT_TRUE(gone("tone"));
  std::this_thread::sleep_for(milliseconds(300));  // a stray end report would have come by now

  SoundProfile heard(recording->finish());
  auto [first, end] = heard.soundSpan();
  ASSERT_GT(end, first + 100) << "too little sound";
  const double start = heard.meanRms(first, first + 30);
  const double last = heard.meanRms(end - 30, end);
  EXPECT_LT(last, start * 0.8) << "level did not fall: " << start << " -> " << last;
  EXPECT_NEAR(heard.frequency(), kToneHz, kToneHz * 0.02);
  EXPECT_TRUE(finished.seen().empty());
  EXPECT_FALSE(pathExists(modData / "inbox.json"));
}

TEST_F(AudioManagerPulseAudio, StopAllSilencesEveryTrack) {
  ASSERT_FALSE(manager.Play("one", kTone, true, false, 0.5, 0, owner()));
  ASSERT_FALSE(manager.Play("two", kTone, true, false, 0.5, 700, owner()));
  ASSERT_TRUE(recording->waitFor([](const SoundProfile& p) { return p.soundMs() >= 300; })) << "never heard";
  manager.StopAll();
  EXPECT_TRUE(manager.ActiveKeys().empty());
  const size_t windowsAtStop = SoundProfile(recording->samples()).rms.size();

  // Freed streams take what the server held with them: silence soon after the stop.
  SoundProfile heard(recording->finish(milliseconds(800)));
  auto [first, end] = heard.soundSpan();
  EXPECT_LE(end, windowsAtStop + 30) << "sound went on after StopAll";
  EXPECT_TRUE(finished.seen().empty());
  EXPECT_FALSE(pathExists(modData / "inbox.json"));
}

TEST_F(AudioManagerPulseAudio, GetStateFollowsRealPlayback) {
  ASSERT_FALSE(manager.Play("tone", kTone, true, true, 0.25, 1000, owner()));
  auto paused = manager.GetState("tone");
  ASSERT_TRUE(paused.ok());
  EXPECT_FALSE(paused->IsPlaying);
  EXPECT_TRUE(paused->IsPaused);
  EXPECT_EQ(paused->PositionMs, 1000);
  EXPECT_DOUBLE_EQ(paused->Volume, 0.25);
  EXPECT_TRUE(paused->Loop);

  ASSERT_FALSE(manager.Resume("tone"));
  std::this_thread::sleep_for(milliseconds(700));
  auto playing = manager.GetState("tone");
  ASSERT_TRUE(playing.ok());
  EXPECT_TRUE(playing->IsPlaying);
  EXPECT_FALSE(playing->IsPaused);
  // 1000 + at least 700 ms, wrapped at 1500.
  EXPECT_GE((playing->PositionMs + kToneMs - 1000) % kToneMs, 700 - 1);
  ASSERT_FALSE(manager.Stop("tone"));
  EXPECT_FALSE(manager.GetState("tone").ok());
}

// One second of a 440 Hz tone on one channel only, silence on the other.
PcmBuffer oneSidedTone(bool left) {
  std::vector<uint8_t> data(size_t{kOutputRate} * kFrameBytes, 0);
  for (size_t frame = 0; frame < size_t{kOutputRate}; ++frame) {
    const auto sample = static_cast<int16_t>(8000 * std::sin(2 * M_PI * kToneHz * double(frame) / kOutputRate));
    writeStereoFrame(data, frame, left ? sample : 0, left ? 0 : sample);
  }
  return PcmData::whole(std::move(data));
}

// First frame of the recording where the channel (0 left, 1 right) is clearly sounding.
int64_t onsetFrame(const std::vector<int16_t>& interleaved, int channel) {
  for (size_t frame = 0; 2 * frame + 1 < interleaved.size(); ++frame) {
    if (std::abs(interleaved[2 * frame + channel]) > 1000) return static_cast<int64_t>(frame);
  }
  return -1;
}

TEST_F(AudioManagerPulseAudio, SyncedStartsMadeAtDifferentTimesSoundTogether) {
  // The left tone is started first, the right one 400 ms later, both for the same moment
  // ahead: each stream pads its own lead-in, so they begin together (a few ms apart on a
  // machine that keeps up; the bench has the figure).
  AudioManagerOptions options;
  options.loadPcm = [](const std::string& path) -> Result<PcmBuffer> {
    if (path == "silence") return PcmBuffer(PcmData::whole(std::vector<uint8_t>(size_t{kOutputRate} * 4 * 20)));
    return oneSidedTone(path == "left");
  };
  AudioManager synced(std::move(options));
  // An idle null sink only notices a new stream when its long idle sleep ends (up to
  // ~2 s, unlike a sound card): keep it running, as a desktop's usually is.
  ASSERT_FALSE(synced.Play("keep-awake", "silence", true, false, 1.0, 0, std::nullopt));
  ASSERT_TRUE(waitUntil([&] { return recording->samples().size() >= size_t{kOutputRate} * 2 / 2; }, seconds(20)))
      << "the sink never ran";

  const int64_t startAt = unixMillis() + 800;
  ASSERT_FALSE(synced.PlaySynced("left", "left", false, 1, startAt, 0));
  std::this_thread::sleep_for(milliseconds(400));
  ASSERT_FALSE(synced.PlaySynced("right", "right", false, 1, startAt, 0));
  ASSERT_TRUE(waitUntil([&] { return synced.ActiveKeys().size() == 1; }, seconds(20), milliseconds(10)));
  synced.shutdown();

  const auto heard = recording->finish();
  const int64_t left = onsetFrame(heard, 0);
  const int64_t right = onsetFrame(heard, 1);
  ASSERT_GE(left, 0) << "the left tone was never heard";
  ASSERT_GE(right, 0) << "the right tone was never heard";
  // Started as the calls came, they would lie 400 ms apart. The bound leaves room for
  // a machine so busy that the sound server falls behind.
  EXPECT_LT(std::abs(left - right) * 1000 / kOutputRate, 150)
      << "left at frame " << left << ", right at frame " << right;
}

}  // namespace
}  // namespace corvane::testing
