// How soon sound follows the audio manager, measured on a real PulseAudio null sink
// whose monitor is recorded with timestamps. Each figure is printed as "name value
// unit", beside its goal as a ratio:
//   Play → first sound, p50 over 25 plays of a cached file       (goal ≤ 60 ms)
//   the same for a 10-minute file not in the cache, 15 plays      (goal ≤ 60 ms)
//   Pause → silence, p50 over 10 pauses                          (goal ≤ 60 ms)
//   PlaySynced called 150 ms early: |sound − the time asked| p50  (goal ≤ 5 ms)
//   PlaySynced of a start 700 ms past (a late join): |beep − its place| p50  (goal ≤ 5 ms)
//   two PlaySynced calls 300 ms apart for one start: their gap   (goal ≤ 5 ms)
// (Dropouts and wake-ups beside pacat: corvane_audio_gaps_bench.)
// The sink is kept running by a silent track, as a desktop's usually is: an idle null
// sink notices a new stream only when its ~2 s idle sleep ends, which a sound card does not.
// Needs PULSE_SERVER (bench/run starts a private server).
// Usage: corvane_audio_latency_bench [folder for the generated MP3 file]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_manager.h"
#include "audio/pcm.h"
#include "common/clock.h"
#include "lib/pulse/pulse_simple.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
constexpr int64_t kRate = corvane::kOutputRate;

void report(const char* name, double value, const char* unit) { std::printf("%s %.4g %s\n", name, value, unit); }
void goal(const char* name, double value, double goalValue) {
  double ratio = value / goalValue;
  std::printf("%s %.4g %s\n", name, ratio, ratio <= 1 ? "x(ok)" : "x(over-goal)");
}

std::string shell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  ::pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// The monitor of a sink, read 10 ms at a time on a thread of its own. Every read notes
// when it returned: the earliest (return time − audio read so far) is when the first
// frame was captured, and frame n then came n / 44 100 s later.
class Recorder {
 public:
  explicit Recorder(const std::string& monitor) {
    auto stream = corvane::lib::PulseSimpleStream::openRecord(monitor.c_str(), 441 * 4);
    if (!stream) {
      std::fprintf(stderr, "record: %s\n", stream.error().message.c_str());
      std::exit(1);
    }
    stream_ = std::move(*stream);
    thread_ = std::thread([this] { run(); });
  }
  ~Recorder() {
    stop_ = true;
    thread_.join();
  }
  // Capture time of frame n.
  Clock::time_point timeOf(int64_t frame) {
    std::lock_guard lock(mu_);
    return base_ + std::chrono::nanoseconds(frame * 1'000'000'000 / kRate);
  }
  int64_t frames() {
    std::lock_guard lock(mu_);
    return static_cast<int64_t>(samples_.size() / 2);
  }
  // First frame at or after `from` where the channel is loud, or -1.
  int64_t firstLoud(int64_t from, int channel) {
    std::lock_guard lock(mu_);
    for (size_t f = static_cast<size_t>(std::max<int64_t>(from, 0)); 2 * f + 1 < samples_.size(); ++f) {
      if (std::abs(samples_[2 * f + channel]) > 1000) return static_cast<int64_t>(f);
    }
    return -1;
  }
  // Last loud frame (either channel) before `until`, or -1.
  int64_t lastLoud(int64_t from, int64_t until) {
    std::lock_guard lock(mu_);
    int64_t last = -1;
    for (size_t f = static_cast<size_t>(from); 2 * f + 1 < samples_.size() && int64_t(f) < until; ++f) {
      if (std::abs(samples_[2 * f]) > 1000 || std::abs(samples_[2 * f + 1]) > 1000) last = static_cast<int64_t>(f);
    }
    return last;
  }
  // The frame captured at `when` (by the time base so far).
  int64_t frameAt(Clock::time_point when) {
    std::lock_guard lock(mu_);
    return std::chrono::duration_cast<std::chrono::nanoseconds>(when - base_).count() * kRate / 1'000'000'000;
  }

 private:
  void run() {
    std::vector<uint8_t> fragment(441 * 4);
    bool first = true;
    while (!stop_) {
      if (stream_.read(fragment)) return;
      const auto now = Clock::now();
      std::lock_guard lock(mu_);
      for (size_t i = 0; i + 1 < fragment.size(); i += 2) {
        samples_.push_back(static_cast<int16_t>(fragment[i] | (fragment[i + 1] << 8)));
      }
      const auto candidate = now - std::chrono::nanoseconds(int64_t(samples_.size() / 2) * 1'000'000'000 / kRate);
      if (first || candidate < base_) base_ = candidate;
      first = false;
    }
  }

  corvane::lib::PulseSimpleStream stream_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<int16_t> samples_;
  Clock::time_point base_;
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(p * double(values.size() - 1) + 0.5)];
}

corvane::PcmBuffer tone(double seconds, bool left, bool right) {
  const auto frames = static_cast<size_t>(seconds * kRate);
  std::vector<uint8_t> data(frames * corvane::kFrameBytes, 0);
  for (size_t f = 0; f < frames; ++f) {
    auto s = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * double(f) / kRate));
    corvane::writeStereoFrame(data, f, left ? s : 0, right ? s : 0);
  }
  return corvane::PcmData::whole(std::move(data));
}

// A 100 ms beep on the left channel every 500 ms.
corvane::PcmBuffer beeps(double seconds) {
  const auto frames = static_cast<size_t>(seconds * kRate);
  std::vector<uint8_t> data(frames * corvane::kFrameBytes, 0);
  for (size_t f = 0; f < frames; ++f) {
    if (f % (kRate / 2) >= size_t(kRate / 10)) continue;
    corvane::writeStereoFrame(data, f, static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * double(f) / kRate)), 0);
  }
  return corvane::PcmData::whole(std::move(data));
}

bool makeToneFile(const std::string& path, double seconds = 0.3) {
  std::string command = "ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=44100:duration=" +
                        std::to_string(seconds) + " -ac 2 -c:a libmp3lame -b:a 128k '" + path + "'";
  return std::system(command.c_str()) == 0;
}

// `path` spelt with `n` extra slashes before its file name: the same file under a key
// the cache has not seen, so its load decodes it afresh.
std::string uncachedSpelling(const std::string& path, int n) {
  std::string spelling = path;
  spelling.insert(spelling.rfind('/'), std::string(static_cast<size_t>(n), '/'));
  return spelling;
}


// Context switches, voluntary and not, of every thread of a process so far.
}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("PULSE_SERVER")) {
    std::fprintf(stderr, "PULSE_SERVER is unset: eval \"$(scripts/start-pulseaudio)\" first\n");
    return 1;
  }
  char folderTemplate[] = "/tmp/corvane-latency-bench-XXXXXX";
  const std::string folder = argc > 1 ? argv[1] : mkdtemp(folderTemplate);
  const std::string toneFile = folder + "/tone_300ms.mp3";
  const std::string songFile = folder + "/tone_10min.mp3";
  if (!makeToneFile(toneFile) || !makeToneFile(songFile, 600)) {
    std::fprintf(stderr, "ffmpeg could not make the tone file\n");
    return 1;
  }
  const std::string sink = "corvane_bench_" + std::to_string(::getpid());
  const std::string module = shell("pactl load-module module-null-sink sink_name=" + sink + " rate=44100 channels=2");
  if (module.empty()) {
    std::fprintf(stderr, "pactl could not load a null sink\n");
    return 1;
  }
  ::setenv("PULSE_SINK", sink.c_str(), 1);

  corvane::AudioManagerOptions options;
  options.loadPcm = [](const std::string& path) -> corvane::Result<corvane::PcmBuffer> {
    if (path == "silence") return tone(10, false, false);
    if (path == "left") return tone(0.3, true, false);
    if (path == "right") return tone(0.3, false, true);
    if (path == "loop") return tone(1.0, true, true);
    if (path == "beeps") return beeps(4.0);
    return corvane::loadPCMData(path);
  };
  corvane::AudioManager manager(std::move(options));
  if (auto err = manager.Play("keep-awake", "silence", true, false, 1.0, 0, std::nullopt)) {
    std::fprintf(stderr, "play: %s\n", err->message.c_str());
    return 1;
  }
  Recorder recorder(sink + ".monitor");
  while (recorder.frames() < kRate) std::this_thread::sleep_for(milliseconds(20));  // the sink runs
  (void)corvane::loadPCMData(toneFile);  // cached, as a mod's files are once indexed

  // Play → first sound.
  std::vector<double> playMs;
  for (int run = 0; run < 25; ++run) {
    const auto called = Clock::now();
    if (auto err = manager.Play("tone", toneFile, false, false, 1.0, 0, std::nullopt)) {
      std::fprintf(stderr, "play: %s\n", err->message.c_str());
      return 1;
    }
    std::this_thread::sleep_for(milliseconds(700));
    const int64_t onset = recorder.firstLoud(recorder.frameAt(called), 0);
    if (onset >= 0) playMs.push_back(ms(recorder.timeOf(onset) - called));
  }
  const double playP50 = percentile(playMs, 0.5);
  report("play_to_first_sound_p50_ms", playP50, "ms");
  report("play_to_first_sound_p90_ms", percentile(playMs, 0.9), "ms");
  report("play_to_first_sound_heard", double(playMs.size()), "of 25");
  goal("play_to_first_sound_p50_goal_60ms_ratio", playP50, 60);

  // Play → first sound of a 10-minute file that is not in the cache: it plays from its
  // first decoded frames while the rest decodes.
  std::vector<double> coldMs;
  for (int run = 0; run < 15; ++run) {
    const auto called = Clock::now();
    if (auto err = manager.Play("song", uncachedSpelling(songFile, run + 1), false, false, 1.0, 0, std::nullopt)) {
      std::fprintf(stderr, "play: %s\n", err->message.c_str());
      return 1;
    }
    std::this_thread::sleep_for(milliseconds(700));
    const int64_t onset = recorder.firstLoud(recorder.frameAt(called), 0);
    if (onset >= 0) coldMs.push_back(ms(recorder.timeOf(onset) - called));
    (void)manager.Stop("song");
    std::this_thread::sleep_for(milliseconds(300));  // the sink is quiet again
  }
  const double coldP50 = percentile(coldMs, 0.5);
  report("cold_play_10min_to_first_sound_p50_ms", coldP50, "ms");
  report("cold_play_10min_to_first_sound_p90_ms", percentile(coldMs, 0.9), "ms");
  report("cold_play_10min_to_first_sound_heard", double(coldMs.size()), "of 15");
  report("cold_play_vs_cached_play_p50_ratio", coldP50 / playP50, "x");
  goal("cold_play_10min_to_first_sound_p50_goal_60ms_ratio", coldP50, 60);

  // Pause → silence.
  std::vector<double> pauseMs;
  for (int run = 0; run < 10; ++run) {
    (void)manager.Play("loop", "loop", true, false, 1.0, 0, std::nullopt);
    std::this_thread::sleep_for(milliseconds(400));
    const auto paused = Clock::now();
    (void)manager.Pause("loop");
    std::this_thread::sleep_for(milliseconds(600));
    const int64_t from = recorder.frameAt(paused);
    const int64_t last = recorder.lastLoud(from, recorder.frameAt(Clock::now()));
    if (last >= from) pauseMs.push_back(ms(recorder.timeOf(last) - paused));
    (void)manager.Stop("loop");
    std::this_thread::sleep_for(milliseconds(300));
  }
  const double pauseP50 = percentile(pauseMs, 0.5);
  report("pause_to_silence_p50_ms", pauseP50, "ms");
  report("pause_to_silence_max_ms", percentile(pauseMs, 1.0), "ms");
  goal("pause_to_silence_p50_goal_60ms_ratio", pauseP50, 60);

  // PlaySynced 150 ms ahead: how far from the time asked the sound begins.
  std::vector<double> syncedErrMs, syncedSignedMs;
  for (int run = 0; run < 20; ++run) {
    const int64_t unixNow = corvane::unixMillis();
    const auto steadyNow = Clock::now();
    const auto asked = steadyNow + milliseconds(150);
    if (auto err = manager.PlaySynced("synced", "left", false, 1.0, unixNow + 150, 0)) {
      std::fprintf(stderr, "play synced: %s\n", err->message.c_str());
      return 1;
    }
    std::this_thread::sleep_for(milliseconds(800));
    const int64_t onset = recorder.firstLoud(recorder.frameAt(steadyNow), 0);
    if (onset >= 0) {
      const double err = ms(recorder.timeOf(onset) - asked);
      syncedSignedMs.push_back(err);
      syncedErrMs.push_back(std::abs(err));
    }
  }
  const double syncedP50 = percentile(syncedErrMs, 0.5);
  report("synced_start_error_abs_p50_ms", syncedP50, "ms");
  report("synced_start_error_abs_p90_ms", percentile(syncedErrMs, 0.9), "ms");
  report("synced_start_error_signed_p50_ms", percentile(syncedSignedMs, 0.5), "ms");
  goal("synced_start_error_p50_goal_5ms_ratio", syncedP50, 5);

  // PlaySynced of a start 700 ms past, as a late joiner's: the missed part is skipped,
  // and each beep must sound where the track's timeline puts it (every 500 ms from the start).
  std::vector<double> pastErrMs, pastSignedMs;
  for (int run = 0; run < 20; ++run) {
    const int64_t unixNow = corvane::unixMillis();
    const auto steadyNow = Clock::now();
    const auto startedAt = steadyNow - milliseconds(700);
    if (auto err = manager.PlaySynced("past", "beeps", false, 1.0, unixNow - 700, 0)) {
      std::fprintf(stderr, "play synced: %s\n", err->message.c_str());
      return 1;
    }
    std::this_thread::sleep_for(milliseconds(1500));
    (void)manager.Stop("past");
    // The first whole beep heard: any onset from 150 ms after the call on.
    const int64_t onset = recorder.firstLoud(recorder.frameAt(steadyNow + milliseconds(150)), 0);
    if (onset >= 0) {
      const double sinceStart = ms(recorder.timeOf(onset) - startedAt);
      const double err = sinceStart - 500.0 * std::round(sinceStart / 500.0);
      pastSignedMs.push_back(err);
      pastErrMs.push_back(std::abs(err));
    }
    std::this_thread::sleep_for(milliseconds(200));
  }
  report("synced_past_start_error_abs_p50_ms", percentile(pastErrMs, 0.5), "ms");
  report("synced_past_start_error_abs_max_ms", percentile(pastErrMs, 1.0), "ms");
  report("synced_past_start_error_signed_p50_ms", percentile(pastSignedMs, 0.5), "ms");
  goal("synced_past_start_error_p50_goal_5ms_ratio", percentile(pastErrMs, 0.5), 5);

  // Two calls 300 ms apart for one start, on two channels: the gap between them.
  std::vector<double> gapMs;
  for (int run = 0; run < 10; ++run) {
    const auto before = Clock::now();
    const int64_t start = corvane::unixMillis() + 450;
    (void)manager.PlaySynced("a", "left", false, 1.0, start, 0);
    std::this_thread::sleep_for(milliseconds(300));
    (void)manager.PlaySynced("b", "right", false, 1.0, start, 0);
    std::this_thread::sleep_for(milliseconds(900));
    const int64_t from = recorder.frameAt(before);
    const int64_t left = recorder.firstLoud(from, 0), right = recorder.firstLoud(from, 1);
    if (left >= 0 && right >= 0) gapMs.push_back(std::abs(double(left - right)) * 1000.0 / kRate);
  }
  const double gapP50 = percentile(gapMs, 0.5);
  report("synced_two_calls_gap_p50_ms", gapP50, "ms");
  report("synced_two_calls_gap_max_ms", percentile(gapMs, 1.0), "ms");
  goal("synced_two_calls_gap_p50_goal_5ms_ratio", gapP50, 5);

  manager.shutdown();
  shell("pactl unload-module " + module);

  if (argc <= 1) {
    std::remove(toneFile.c_str());
    rmdir(folder.c_str());
  }
  return 0;
}
