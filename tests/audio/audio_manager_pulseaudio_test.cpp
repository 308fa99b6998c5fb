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
  // What the server already holds plays out; then silence until the resume.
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
