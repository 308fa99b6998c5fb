#pragma once
// Listening to a real PulseAudio server (the one scripts/start-pulseaudio starts): a
// private null sink per test, its monitor recorded by parec, and the recording cut into
// 10 ms windows to find where sound was, how loud, and at what frequency.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "audio/pcm.h"
#include "child_process.h"
#include "temp_dir.h"
#include "wait.h"

namespace corvane::testing {

/// True when a server is configured. Without one the test skips, unless the test driver
/// demands the server (CORVANE_REQUIRE_PULSEAUDIO=1): then its absence is a failure.
inline bool pulseAudioAvailable() {
  if (const char* server = std::getenv("PULSE_SERVER"); server && *server) return true;
  const char* required = std::getenv("CORVANE_REQUIRE_PULSEAUDIO");
  if (required && std::string(required) == "1") {
    ADD_FAILURE() << "PULSE_SERVER is unset but CORVANE_REQUIRE_PULSEAUDIO=1 (eval \"$(scripts/start-pulseaudio)\")";
  }
  return false;
}

inline std::string commandOutput(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

/// True when the server is PipeWire's PulseAudio front end ("PulseAudio (on PipeWire …)").
inline bool soundServerIsPipeWire() {
  return commandOutput("pactl info").find("(on PipeWire") != std::string::npos;
}

/// Index of the row called `name` in `pactl list short <kind>` ("sinks", "sources"),
/// empty when there is none.
inline std::string pactlIndexOf(const std::string& kind, const std::string& name) {
  std::istringstream rows(commandOutput("pactl list short " + kind));
  for (std::string line; std::getline(rows, line);) {
    std::istringstream fields(line);
    std::string index, rowName;
    fields >> index >> rowName;
    if (rowName == name) return index;
  }
  return "";
}

/// True when a stream plays into the sink `sinkName` under Corvane's two names
/// (application "Corvane", media "Corvane Audio").
inline bool playsAsCorvane(const std::string& sinkName) {
  const std::string sinkIndex = pactlIndexOf("sinks", sinkName);
  if (sinkIndex.empty()) return false;
  // One "Sink Input #n" block per stream.
  const std::string inputs = commandOutput("pactl list sink-inputs");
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
}

/// A null sink of our own, so that other tests playing at the same time stay out of
/// the recording. Streams reach it through PULSE_SINK.
class PrivateNullSink {
 public:
  PrivateNullSink() {
    static std::atomic<int> counter{0};
    name_ = "corvane_sink_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    module_ = commandOutput("pactl load-module module-null-sink sink_name=" + name_ + " rate=44100 channels=2");
    while (!module_.empty() && std::isspace(static_cast<unsigned char>(module_.back()))) module_.pop_back();
  }
  ~PrivateNullSink() {
    if (!module_.empty()) commandOutput("pactl unload-module " + module_);
  }
  PrivateNullSink(const PrivateNullSink&) = delete;
  PrivateNullSink& operator=(const PrivateNullSink&) = delete;

  bool ok() const { return !module_.empty(); }
  const std::string& name() const { return name_; }
  std::string monitor() const { return name_ + ".monitor"; }

 private:
  std::string name_;
  std::string module_;
};

/// Silence played into a sink for as long as the object lives. A null sink with no
/// stream sleeps and notices a new stream only when it wakes, up to ~1.7 s later; a
/// synced start keeps to the clock, so that wait would cost the first part of a track.
/// Real sound cards wake at once; tests that listen to whole synced tracks keep their
/// sinks awake like this.
class SilentStream {
 public:
  explicit SilentStream(const std::string& sinkName)
      : pacat_({.argv = {"pacat", "--playback", "-d", sinkName, "--format=s16le", "--rate=44100", "--channels=2",
                         "--latency-msec=50", "/dev/zero"},
                .env = {},
                .unsetEnv = {},
                .workingDir = {},
                .outputPath = dir_ / "pacat.out"}) {}

 private:
  TempDir dir_;
  ChildProcess pacat_;
};

/// parec on a monitor, writing raw s16le stereo at 44 100 Hz into a file.
class SinkRecording {
 public:
  explicit SinkRecording(const std::string& monitor)
      : parec_({.argv = {"parec", "-d", monitor, "--format=s16le", "--rate=44100", "--channels=2",
                         "--latency-msec=10", dir_ / "capture.raw"},
                .env = {},
                .unsetEnv = {},
                .workingDir = {},
                .outputPath = dir_ / "parec.out"}),
        monitor_(monitor) {}

  /// Waits until the server lists parec as a reader of the monitor.
  bool started() {
    return waitUntil([&] { return isRecorded(); }, std::chrono::seconds(20), std::chrono::milliseconds(20));
  }
  /// What has been recorded so far.
  std::vector<int16_t> samples() const {
    const std::string raw = readText(dir_ / "capture.raw");
    std::vector<int16_t> out(raw.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
      out[i] = static_cast<int16_t>(static_cast<uint8_t>(raw[2 * i]) | (static_cast<uint8_t>(raw[2 * i + 1]) << 8));
    }
    return out;
  }
  /// Lets the capture run on for `tail` (a running monitor keeps delivering silence; an
  /// idle one nothing), then ends parec and returns the recording.
  std::vector<int16_t> finish(std::chrono::milliseconds tail = std::chrono::milliseconds(300)) {
    const size_t atEnd = samples().size();
    size_t last = atEnd;
    auto lastGrowth = std::chrono::steady_clock::now();
    const size_t tailSamples = static_cast<size_t>(tail.count()) * kOutputRate * 2 / 1000;
    waitUntil(
        [&] {
          const size_t now = samples().size();
          if (now != last) {
            last = now;
            lastGrowth = std::chrono::steady_clock::now();
          }
          return now >= atEnd + tailSamples ||
                 std::chrono::steady_clock::now() - lastGrowth > std::chrono::milliseconds(500);
        },
        std::chrono::seconds(20), std::chrono::milliseconds(20));
    parec_.signal(SIGINT);
    parec_.waitExit(std::chrono::seconds(10));
    return samples();
  }
  std::string parecOutput() const { return parec_.output(); }

  /// Waits (generously: a fresh stream starts audibly only once the server has buffered
  /// enough) until `condition` holds for the recording so far.
  template <typename Condition>
  bool waitFor(Condition condition, std::chrono::seconds deadline = std::chrono::seconds(20));

 private:
  bool isRecorded() {
    const std::string sourceIndex = pactlIndexOf("sources", monitor_);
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

  TempDir dir_;
  ChildProcess parec_;
  std::string monitor_;
};

/// A recording seen as 10 ms windows of the left channel.
struct SoundProfile {
  static constexpr size_t kWindowFrames = kOutputRate / 100;
  static constexpr double kSilenceRms = 100;  // the tones we play are far above this

  explicit SoundProfile(const std::vector<int16_t>& interleaved) {
    const size_t frames = interleaved.size() / 2;
    left.resize(frames);
    for (size_t i = 0; i < frames; ++i) left[i] = interleaved[2 * i];
    for (size_t start = 0; start + kWindowFrames <= frames; start += kWindowFrames) {
      double sum = 0;
      for (size_t i = start; i < start + kWindowFrames; ++i) sum += double(left[i]) * left[i];
      rms.push_back(std::sqrt(sum / kWindowFrames));
    }
  }

  bool loud(size_t window) const { return rms[window] > kSilenceRms; }
  /// Milliseconds of windows with sound in them.
  int64_t soundMs() const {
    int64_t windows = 0;
    for (size_t w = 0; w < rms.size(); ++w) windows += loud(w) ? 1 : 0;
    return windows * 10;
  }
  /// Index of the first and one past the last window with sound; {0, 0} when silent.
  std::pair<size_t, size_t> soundSpan() const {
    size_t first = rms.size(), end = 0;
    for (size_t w = 0; w < rms.size(); ++w) {
      if (loud(w)) {
        first = std::min(first, w);
        end = w + 1;
      }
    }
    return first < end ? std::make_pair(first, end) : std::make_pair(size_t{0}, size_t{0});
  }
  /// Milliseconds of silence after the last window with sound (0 when it ends loud or
  /// nothing was heard yet).
  int64_t trailingSilenceMs() const {
    auto [first, end] = soundSpan();
    if (first == end) return 0;
    return static_cast<int64_t>(rms.size() - end) * 10;
  }
  /// Longest run of silent windows strictly inside the sound span, in milliseconds.
  int64_t longestInnerSilenceMs() const {
    auto [first, end] = soundSpan();
    int64_t longest = 0, run = 0;
    for (size_t w = first; w < end; ++w) {
      run = loud(w) ? 0 : run + 1;
      longest = std::max(longest, run);
    }
    return longest * 10;
  }
  /// Tone of the sound, from rising zero crossings (with hysteresis) counted over each
  /// unbroken run of windows with sound.
  double frequency() const {
    double cycles = 0, frames = 0;
    size_t w = 0;
    while (w < rms.size()) {
      if (!loud(w)) {
        ++w;
        continue;
      }
      const size_t runStart = w;
      while (w < rms.size() && loud(w)) ++w;
      const double threshold = kSilenceRms / 2;
      bool low = false;
      int64_t crossings = 0;
      size_t firstCrossing = 0, lastCrossing = 0;
      for (size_t i = runStart * kWindowFrames; i < w * kWindowFrames; ++i) {
        if (left[i] < -threshold) low = true;
        if (low && left[i] > threshold) {
          low = false;
          if (crossings++ == 0) firstCrossing = i;
          lastCrossing = i;
        }
      }
      if (crossings >= 2) {
        cycles += double(crossings - 1);
        frames += double(lastCrossing - firstCrossing);
      }
    }
    return frames > 0 ? cycles * kOutputRate / frames : 0;
  }
  /// Mean level of the windows [from, to) that have sound.
  double meanRms(size_t from, size_t to) const {
    double sum = 0;
    int n = 0;
    for (size_t w = from; w < std::min(to, rms.size()); ++w) {
      if (loud(w)) {
        sum += rms[w];
        ++n;
      }
    }
    return n ? sum / n : 0;
  }

  std::vector<int16_t> left;
  std::vector<double> rms;
};

template <typename Condition>
bool SinkRecording::waitFor(Condition condition, std::chrono::seconds deadline) {
  return waitUntil([&] { return condition(SoundProfile(samples())); }, deadline, std::chrono::milliseconds(50));
}

}  // namespace corvane::testing
