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
#include <sstream>
#include <thread>

#include "audio/audio_output_linux.h"
#include "audio/pcm.h"
#include "child_process.h"
#include "fake_pulse/fake_pulse_run.h"
#include "temp_dir.h"
#include "wait.h"

namespace corvane {
namespace {

using testing::waitUntil;

constexpr const char* kChildDone = "fake-pulse scenario finished";

std::string fixture(const std::string& name) { return std::string(CORVANE_SOURCE_DIR) + "/tests/fixtures/mp3/" + name; }

std::string commandOutput(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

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

class PrivateSink {
 public:
  PrivateSink() {
    static std::atomic<int> counter{0};
    name_ = "corvane_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    module_ = commandOutput("pactl load-module module-null-sink sink_name=" + name_ + " rate=44100 channels=2");
    while (!module_.empty() && std::isspace(static_cast<unsigned char>(module_.back()))) module_.pop_back();
  }
  ~PrivateSink() {
    if (!module_.empty()) commandOutput("pactl unload-module " + module_);
  }
  bool ok() const { return !module_.empty(); }
  const std::string& name() const { return name_; }
  std::string monitor() const { return name_ + ".monitor"; }

 private:
  std::string name_;
  std::string module_;
};

// Index of the sink or source called `name` in `pactl list short <kind>`.
std::string indexOf(const std::string& kind, const std::string& name) {
  std::istringstream rows(commandOutput("pactl list short " + kind));
  for (std::string line; std::getline(rows, line);) {
    std::istringstream fields(line);
    std::string index, rowName;
    fields >> index >> rowName;
    if (rowName == name) return index;
  }
  return "";
}

// True while some recording stream reads `monitor`.
bool isRecorded(const std::string& monitor) {
  std::string sourceIndex = indexOf("sources", monitor);
  if (sourceIndex.empty()) return false;
  std::istringstream outputs(commandOutput("pactl list short source-outputs"));
  for (std::string line; std::getline(outputs, line);) {
    std::istringstream fields(line);
    std::string index, source;
    fields >> index >> source;
    if (source == sourceIndex) return true;
  }
  return false;
}

class Recording {
 public:
  explicit Recording(const std::string& monitor)
      : parec_({.argv = {"parec", "-d", monitor, "--format=s16le", "--rate=44100", "--channels=2",
                         "--latency-msec=10", dir_ / "capture.raw"},
                .env = {},
                .unsetEnv = {},
                .workingDir = {},
                .outputPath = dir_ / "parec.out"}),
        monitor_(monitor) {}

  bool started() { return waitUntil([&] { return isRecorded(monitor_); }, std::chrono::seconds(20)); }

  // Called once the player has drained: waits until the capture has moved 300 ms past
  // that point (a running monitor keeps delivering silence) or stops growing (an idle
  // one delivers nothing), then ends parec.
  std::vector<uint8_t> finish() {
    const std::string path = dir_ / "capture.raw";
    const size_t atEnd = testing::readText(path).size();
    size_t last = atEnd;
    auto lastGrowth = std::chrono::steady_clock::now();
    waitUntil([&] {
      size_t now = testing::readText(path).size();
      if (now != last) {
        last = now;
        lastGrowth = std::chrono::steady_clock::now();
      }
      return now >= atEnd + size_t{kOutputRate} * kFrameBytes * 3 / 10 ||
             std::chrono::steady_clock::now() - lastGrowth > std::chrono::milliseconds(500);
    }, std::chrono::seconds(20), std::chrono::milliseconds(20));
    parec_.signal(SIGINT);
    parec_.waitExit(std::chrono::seconds(10));
    std::string raw = testing::readText(path);
    return {raw.begin(), raw.end()};
  }

  std::string parecOutput() const { return parec_.output(); }

 private:
  testing::TempDir dir_;
  testing::ChildProcess parec_;
  std::string monitor_;
};

struct Analysis {
  size_t spanFrames = 0;
  double frequency = 0;
  double rms = 0;
};

// The span between the first and last clearly audible frames, its tone and level.
Analysis analyse(const std::vector<uint8_t>& pcm, int threshold = 200) {
  Analysis result;
  size_t frames = pcm.size() / kFrameBytes;
  size_t first = frames, last = 0;
  for (size_t i = 0; i < frames; ++i) {
    if (std::abs(readStereoFrame(pcm, i).left) > threshold) {
      first = std::min(first, i);
      last = i;
    }
  }
  if (first >= frames) return result;
  result.spanFrames = last - first + 1;
  // Rising crossings with hysteresis, so noise near zero does not count.
  size_t firstCrossing = 0, lastCrossing = 0, crossings = 0;
  bool low = false;
  double sumSquares = 0;
  for (size_t i = first; i <= last; ++i) {
    int sample = readStereoFrame(pcm, i).left;
    sumSquares += static_cast<double>(sample) * sample;
    if (sample < -threshold) low = true;
    if (low && sample > threshold) {
      low = false;
      if (crossings++ == 0) firstCrossing = i;
      lastCrossing = i;
    }
  }
  result.rms = std::sqrt(sumSquares / static_cast<double>(result.spanFrames));
  if (crossings >= 2) {
    result.frequency = static_cast<double>(crossings - 1) * kOutputRate / static_cast<double>(lastCrossing - firstCrossing);
  }
  return result;
}

bool requirePulseAudio() {
  if (std::getenv("PULSE_SERVER")) return true;
  const char* required = std::getenv("CORVANE_REQUIRE_PULSEAUDIO");
  if (required && std::string(required) == "1") {
    ADD_FAILURE() << "PULSE_SERVER is unset but CORVANE_REQUIRE_PULSEAUDIO=1 (start scripts/start-pulseaudio)";
  }
  return false;
}

testing::FakePulseRun runPlayer(const std::string& scenario, const PrivateSink& sink, const std::string& file,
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
  if (!requirePulseAudio()) GTEST_SKIP() << "no PulseAudio server (PULSE_SERVER unset)";
  const auto& c = GetParam();
  auto reference = loadPCMData(fixture(c.file));
  ASSERT_TRUE(reference.ok()) << reference.error().message;
  Analysis expected = analyse(**reference);

  PrivateSink sink;
  ASSERT_TRUE(sink.ok()) << "pactl could not load a null sink";
  Recording recording(sink.monitor());
  ASSERT_TRUE(recording.started()) << recording.parecOutput();
  runPlayer("play_to_end", sink, c.file, c.volume);
  Analysis heard = analyse(recording.finish());

  // parec may miss the first few milliseconds: never compare exact byte counts.
  EXPECT_GE(heard.spanFrames, c.frames * 9 / 10);
  EXPECT_LE(heard.spanFrames, c.frames + c.frames / 10);
  EXPECT_NEAR(heard.frequency, c.toneHz, c.toneHz * 0.02);
  EXPECT_NEAR(heard.rms / expected.rms, c.volume, 0.05);
}

INSTANTIATE_TEST_SUITE_P(Tones, AudioOutputPulseAudio,
                         ::testing::Values(ToneCase{"s44_stereo_440hz_1500ms.mp3", 1, 66150, 440},
                                           ToneCase{"s48_stereo_1000hz_1s.mp3", 1, 44100, 1000},
                                           ToneCase{"s22_mono_880hz_1s.mp3", 0.5, 44100, 880}),
                         [](const auto& info) { return info.param.file.substr(0, 3) + "_" + std::to_string(info.index); });

TEST(AudioOutputPulseAudioStream, NamesItselfCorvaneWhilePlaying) {
  if (!requirePulseAudio()) GTEST_SKIP() << "no PulseAudio server (PULSE_SERVER unset)";
  PrivateSink sink;
  ASSERT_TRUE(sink.ok());
  testing::TempDir dir;
  const std::string sinkIndex = indexOf("sinks", sink.name());
  ASSERT_FALSE(sinkIndex.empty());
  std::thread stopper([&] {
    // One "Sink Input #n" block per stream: ours plays into the private sink.
    bool seen = waitUntil([&] {
      std::string inputs = commandOutput("pactl list sink-inputs");
      for (size_t at = inputs.find("Sink Input #"); at != std::string::npos;) {
        size_t next = inputs.find("Sink Input #", at + 1);
        std::string block = inputs.substr(at, next == std::string::npos ? std::string::npos : next - at);
        if (block.find("\tSink: " + sinkIndex + "\n") != std::string::npos &&
            block.find("application.name = \"Corvane\"") != std::string::npos &&
            block.find("media.name = \"Corvane Audio\"") != std::string::npos) {
          return true;
        }
        at = next;
      }
      return false;
    }, std::chrono::seconds(30), std::chrono::milliseconds(50));
    EXPECT_TRUE(seen) << commandOutput("pactl list sink-inputs");
    testing::writeText(dir / "stop", "");
  });
  runPlayer("loop_until_stopped", sink, "s44_stereo_440hz_1500ms.mp3", 1, {{"STOP_FILE", dir / "stop"}});
  stopper.join();
}

}  // namespace
}  // namespace corvane
