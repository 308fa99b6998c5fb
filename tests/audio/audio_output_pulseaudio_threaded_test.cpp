// The output against a real PulseAudio server (PULSE_SERVER, started by the test driver):
// the fixture's tone must arrive at a null sink, whole, at its frequency and level.
// Each case plays into its own null sink (PULSE_SINK in a child process), so other
// tests playing at the same time cannot mix into the recording.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <sstream>
#include <thread>

#include "audio/audio_output_linux.h"
#include "audio/pcm.h"
#include "child_process.h"
#include "fake_pulse/fake_pulse_run.h"
#include "pulse_sink_recorder.h"
#include "temp_dir.h"
#include "wait.h"

namespace corvane {
namespace {

using testing::commandOutput;
using testing::playsAsCorvane;
using testing::PrivateNullSink;
using testing::pulseAudioAvailable;
using testing::SinkRecording;
using testing::SoundProfile;
using testing::waitUntil;

constexpr const char* kChildDone = "fake-pulse scenario finished";

std::string fixture(const std::string& name) { return std::string(CORVANE_SOURCE_DIR) + "/tests/fixtures/mp3/" + name; }

// ---- scenarios run inside the child process (default sink = PULSE_SINK) ----

PlatformAudioTrackPtr startFixture(bool loop) {
  auto pcm = loadPCMData(std::getenv("FIXTURE"));
  EXPECT_TRUE(pcm.ok()) << (pcm.ok() ? "" : pcm.error().message);
  if (!pcm.ok()) return nullptr;
  auto track = newPlatformAudioTrack(*pcm, loop, false, 0, std::atof(std::getenv("VOLUME")));
  EXPECT_TRUE(track.ok()) << (track.ok() ? "" : track.error().message);
  return track.ok() ? *track : nullptr;
}

TEST(DISABLED_FakePulseChild, Run) {
  const std::string scenario = testing::fakePulseScenario();
  auto track = startFixture(scenario == "loop_until_stopped");
  ASSERT_TRUE(track);
  auto output = std::dynamic_pointer_cast<LinuxAudioTrack>(track);
  if (scenario == "loop_until_stopped") {
    ASSERT_TRUE(waitUntil([] { return std::filesystem::exists(std::getenv("STOP_FILE")); }, std::chrono::seconds(60)));
    track->Stop();
  }
  ASSERT_TRUE(waitUntil([&] { return output->writerFinished(); }, std::chrono::seconds(60)));
  EXPECT_FALSE(track->Err()) << track->Err()->message;
  EXPECT_EQ(track->HasEnded(), scenario == "play_to_end");
  std::printf("%s\n", kChildDone);
}

// ---- the parent: a private null sink, its monitor recorded by parec ----

// The decoded buffer as interleaved samples, the way a recording comes.
std::vector<int16_t> samplesOf(std::span<const uint8_t> pcm) {
  std::vector<int16_t> samples;
  for (size_t i = 0; i < pcm.size() / kFrameBytes; ++i) {
    StereoFrame frame = readStereoFrame(pcm, i);
    samples.push_back(frame.left);
    samples.push_back(frame.right);
  }
  return samples;
}

testing::FakePulseRun runPlayer(const std::string& scenario, const PrivateNullSink& sink, const std::string& file,
                                double volume, std::map<std::string, std::string> env = {}) {
  env["PULSE_SINK"] = sink.name();
  env["FIXTURE"] = fixture(file);
  env["VOLUME"] = std::to_string(volume);
  // The real libraries: nothing from the stand-ins on the loader's path.
  auto run = testing::runFakePulseChild(scenario, "", std::move(env));
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find(kChildDone), std::string::npos) << run.output;
  return run;
}

struct ToneCase {
  std::string file;
  double volume;
  size_t frames;  // at the output rate
  double toneHz;
};

void PrintTo(const ToneCase& c, std::ostream* os) { *os << c.file << " at volume " << c.volume; }

class AudioOutputPulseAudio : public ::testing::TestWithParam<ToneCase> {};

TEST_P(AudioOutputPulseAudio, FixtureArrivesWholeAtItsFrequencyAndLevel) {
  if (!pulseAudioAvailable()) GTEST_SKIP() << "no PulseAudio server (PULSE_SERVER unset)";
  const auto& c = GetParam();
  auto reference = loadPCMData(fixture(c.file));
  ASSERT_TRUE(reference.ok()) << reference.error().message;
  SoundProfile expected(samplesOf((*reference)->wholeBytes()));

  PrivateNullSink sink;
  ASSERT_TRUE(sink.ok()) << "pactl could not load a null sink";
  SinkRecording recording(sink.monitor());
  ASSERT_TRUE(recording.started()) << recording.parecOutput();
  runPlayer("play_to_end", sink, c.file, c.volume);
  SoundProfile heard(recording.finish());

  // parec may miss the first few milliseconds: never compare exact lengths.
  auto [first, end] = heard.soundSpan();
  const size_t heardFrames = (end - first) * SoundProfile::kWindowFrames;
  EXPECT_GE(heardFrames, c.frames * 9 / 10);
  EXPECT_LE(heardFrames, c.frames + c.frames / 10);
  EXPECT_NEAR(heard.frequency(), c.toneHz, c.toneHz * 0.02);
  EXPECT_NEAR(heard.meanRms(first, end) / expected.meanRms(0, expected.rms.size()), c.volume, 0.05);
}

INSTANTIATE_TEST_SUITE_P(Tones, AudioOutputPulseAudio,
                         ::testing::Values(ToneCase{"s44_stereo_440hz_1500ms.mp3", 1, 66150, 440},
                                           ToneCase{"s48_stereo_1000hz_1s.mp3", 1, 44100, 1000},
                                           ToneCase{"s22_mono_880hz_1s.mp3", 0.5, 44100, 880}),
                         [](const auto& info) { return info.param.file.substr(0, 3) + "_" + std::to_string(info.index); });

TEST(AudioOutputPulseAudioStream, NamesItselfCorvaneWhilePlaying) {
  if (!pulseAudioAvailable()) GTEST_SKIP() << "no PulseAudio server (PULSE_SERVER unset)";
  PrivateNullSink sink;
  ASSERT_TRUE(sink.ok());
  ASSERT_FALSE(testing::pactlIndexOf("sinks", sink.name()).empty());
  testing::TempDir dir;
  std::thread stopper([&] {
    bool seen = waitUntil([&] { return playsAsCorvane(sink.name()); }, std::chrono::seconds(30),
                          std::chrono::milliseconds(50));
    EXPECT_TRUE(seen) << commandOutput("pactl list sink-inputs");
    testing::writeText(dir / "stop", "");
  });
  runPlayer("loop_until_stopped", sink, "s44_stereo_440hz_1500ms.mp3", 1, {{"STOP_FILE", dir / "stop"}});
  stopper.join();
}

}  // namespace
}  // namespace corvane
