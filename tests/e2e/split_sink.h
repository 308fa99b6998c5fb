#pragma once
// Two players heard on one recording: a null sink whose left channel is everything
// played into one remap sink and whose right channel is everything played into
// another. A remap sink adds no buffering of its own, so the two channels of the
// recording share one clock and an onset on the left can be compared with one on
// the right to the sample.
#include <string>
#include <vector>

#include "../audio/pulse_sink_recorder.h"

namespace corvane::testing {

class SplitSink {
 public:
  SplitSink() {
    static std::atomic<int> counter{0};
    const std::string base = "corvane_split_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    left_ = base + "_left";
    right_ = base + "_right";
    if (!master_.ok()) return;
    leftModule_ = load("module-remap-sink sink_name=" + left_ + " master=" + master_.name() +
                       " channels=1 channel_map=mono master_channel_map=front-left remix=no");
    rightModule_ = load("module-remap-sink sink_name=" + right_ + " master=" + master_.name() +
                        " channels=1 channel_map=mono master_channel_map=front-right remix=no");
  }
  ~SplitSink() {
    for (const auto* module : {&rightModule_, &leftModule_}) {
      if (!module->empty()) commandOutput("pactl unload-module " + *module);
    }
  }
  SplitSink(const SplitSink&) = delete;
  SplitSink& operator=(const SplitSink&) = delete;

  bool ok() const { return master_.ok() && !leftModule_.empty() && !rightModule_.empty(); }
  /// What PULSE_SINK names for each player.
  const std::string& left() const { return left_; }
  const std::string& right() const { return right_; }
  std::string monitor() const { return master_.monitor(); }
  /// The null sink both channels go into (to keep it awake with a `SilentStream`).
  std::string master() const { return master_.name(); }

 private:
  static std::string load(const std::string& args) {
    std::string module = commandOutput("pactl load-module " + args);
    while (!module.empty() && std::isspace(static_cast<unsigned char>(module.back()))) module.pop_back();
    return module;
  }

  PrivateNullSink master_;
  std::string left_, right_;
  std::string leftModule_, rightModule_;
};

/// Where sound starts in one channel of an interleaved stereo recording: the first
/// frame above `threshold` after at least `quietMs` of frames below it, in
/// milliseconds from the start of the recording (fractional).
inline std::vector<double> onsetsMs(const std::vector<int16_t>& interleaved, int channel, int quietMs = 300,
                                    int threshold = 2000) {
  std::vector<double> onsets;
  const size_t frames = interleaved.size() / 2;
  const size_t quietFrames = static_cast<size_t>(quietMs) * kOutputRate / 1000;
  size_t lastLoud = 0;
  bool heardAny = false;
  for (size_t f = 0; f < frames; ++f) {
    const int sample = interleaved[2 * f + static_cast<size_t>(channel)];
    if (sample > threshold || sample < -threshold) {
      if (!heardAny || f - lastLoud > quietFrames) onsets.push_back(double(f) * 1000.0 / kOutputRate);
      heardAny = true;
      lastLoud = f;
    }
  }
  return onsets;
}

/// Milliseconds of sound in one channel between two times of the recording.
inline int64_t soundMsBetween(const std::vector<int16_t>& interleaved, int channel, double fromMs, double toMs,
                              int threshold = 2000) {
  const size_t window = kOutputRate / 100;
  const size_t frames = interleaved.size() / 2;
  int64_t loudWindows = 0;
  for (size_t start = static_cast<size_t>(fromMs * kOutputRate / 1000); start + window <= frames &&
                                                                         double(start) * 1000 / kOutputRate < toMs;
       start += window) {
    for (size_t f = start; f < start + window; ++f) {
      const int sample = interleaved[2 * f + static_cast<size_t>(channel)];
      if (sample > threshold || sample < -threshold) {
        ++loudWindows;
        break;
      }
    }
  }
  return loudWindows * 10;
}

}  // namespace corvane::testing
