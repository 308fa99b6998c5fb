// Dropouts of a steady tone on a busy machine: Corvane's output stream and `pacat`
// play the same minute of a 440 Hz tone at the same moment, into two null sinks of one
// server, with the same buffer attributes; both monitors are recorded and every run of
// near-silence of 5 ms or more between the first and the last sound counts as a gap.
// Each server is run idle and with two busy loops per core; the wake-ups (context
// switches of every thread) per second of sound of each player are counted beside:
//   PulseAudio with realtime audio threads, as a desktop runs it   (goal: 0 gaps loaded)
//   PipeWire with realtime data threads, as a desktop runs it      (goal: 0 gaps loaded)
//   PulseAudio with every thread at normal priority: the reference (Corvane's gaps no
//   more than pacat's, ratio ≤ 1)
// The servers are private ones started here (scripts/start-pulseaudio, start-pipewire).
// Corvane's writer takes realtime priority where the system allows it, as on a player's
// machine; pacat never asks for it.
// Usage: corvane_audio_gaps_bench [seconds per run, default 60]
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_output_linux.h"
#include "audio/pcm.h"
#include "bench_figures.h"
#include "lib/pulse/pulse_simple.h"

namespace {

using namespace std::chrono_literals;
using corvane::bench::figure;
using corvane::bench::ratio;
constexpr int64_t kRate = corvane::kOutputRate;

std::string shell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  ::pclose(pipe);
  return out;
}

// Starts a program with its arguments (standard output to `outputPath` and playing into
// `sink` when given).
pid_t spawn(const std::vector<std::string>& argv, const std::string& outputPath = {}, const std::string& sink = {}) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (!sink.empty()) ::setenv("PULSE_SINK", sink.c_str(), 1);
  if (!outputPath.empty()) {
    FILE* out = std::fopen(outputPath.c_str(), "wb");
    if (!out) ::_exit(127);
    ::dup2(::fileno(out), STDOUT_FILENO);
  }
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  ::_exit(127);
}

void endProcess(pid_t pid, int signal = SIGTERM) {
  if (pid <= 0) return;
  ::kill(pid, signal);
  ::waitpid(pid, nullptr, 0);
}

// A private sound server for one set of runs; its settings are this process's while it lives.
class SoundServer {
 public:
  explicit SoundServer(const std::string& startCommand) {
    const std::string exports = shell("env -u CORVANE_PULSE_PID -u PULSE_SERVER -u PULSE_CLIENTCONFIG " +
                                      std::string(CORVANE_SOURCE_DIR) + "/" + startCommand);
    std::istringstream lines(exports);
    for (std::string line; std::getline(lines, line);) {
      // "export NAME=value" (values here are plain paths and numbers).
      if (line.rfind("export ", 0) != 0) continue;
      const auto equals = line.find('=');
      ::setenv(line.substr(7, equals - 7).c_str(), line.substr(equals + 1).c_str(), 1);
    }
    ok_ = std::getenv("CORVANE_PULSE_PID") && std::getenv("PULSE_SERVER");
    if (!ok_) return;
    for (const char* sink : {"gaps_corvane", "gaps_pacat"}) {
      shell(std::string("pactl load-module module-null-sink sink_name=") + sink + " rate=44100 channels=2");
    }
  }
  ~SoundServer() {
    if (ok_) shell(std::string(CORVANE_SOURCE_DIR) + "/scripts/stop-pulseaudio");
    ::unsetenv("CORVANE_PULSE_PID");
    ::unsetenv("PULSE_SERVER");
  }
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

// Two busy loops per core for as long as it lives.
class BusyMachine {
 public:
  explicit BusyMachine(bool busy) {
    if (!busy) return;
    const auto loops = 2 * std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < loops; ++i) loops_.push_back(spawn({"sh", "-c", "while :; do :; done"}));
  }
  ~BusyMachine() {
    for (pid_t pid : loops_) endProcess(pid, SIGKILL);
  }

 private:
  std::vector<pid_t> loops_;
};

struct Gaps {
  int count = 0;
  double lostMs = 0;
  double longestMs = 0;
  double heardMs = 0;
  double wakeupsPerSecond = 0;  // context switches of every thread of the player
  double firstGapAtMs = -1;     // from the first sound
};

int64_t contextSwitches(pid_t pid) {
  int64_t total = 0;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (!dir) return -1;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream status(tasks + "/" + entry->d_name + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        total += std::stoll(line.substr(line.find(':') + 1));
      }
    }
  }
  ::closedir(dir);
  return total;
}

// Gaps of a recorded monitor: runs of ≥ 5 ms where both channels are near zero, between
// the first and the last loud frame (a 440 Hz tone at this level is near zero on both
// channels for under a frame at each crossing).
Gaps gapsIn(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t frames = bytes.size() / 4;
  auto sample = [&](size_t frame, int channel) {
    const size_t at = frame * 4 + size_t(channel) * 2;
    return static_cast<int16_t>(uint8_t(bytes[at]) | (uint8_t(bytes[at + 1]) << 8));
  };
  auto loud = [&](size_t f) { return std::abs(sample(f, 0)) > 1000 || std::abs(sample(f, 1)) > 1000; };
  auto quiet = [&](size_t f) { return std::abs(sample(f, 0)) < 300 && std::abs(sample(f, 1)) < 300; };
  size_t first = 0, last = frames;
  while (first < frames && !loud(first)) ++first;
  while (last > first && !loud(last - 1)) --last;
  Gaps gaps;
  gaps.heardMs = double(last - first) * 1000.0 / kRate;
  size_t run = 0;
  for (size_t f = first; f < last; ++f) {
    if (quiet(f)) {
      ++run;
      continue;
    }
    const double runMs = double(run) * 1000.0 / kRate;
    if (runMs >= 5) {
      if (gaps.count == 0) gaps.firstGapAtMs = double(f - run - first) * 1000.0 / kRate;
      ++gaps.count;
      gaps.lostMs += runMs;
      gaps.longestMs = std::max(gaps.longestMs, runMs);
    }
    run = 0;
  }
  return gaps;
}

corvane::PcmBuffer tone(double seconds) {
  const auto frames = static_cast<size_t>(seconds * kRate);
  std::vector<uint8_t> data(frames * corvane::kFrameBytes, 0);
  for (size_t f = 0; f < frames; ++f) {
    auto s = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * double(f) / kRate));
    corvane::writeStereoFrame(data, f, s, s);
  }
  return corvane::PcmData::whole(std::move(data));
}

// Corvane's side of a run, in a process of its own so that its wake-ups can be counted
// alone: one output stream plays `seconds` of the tone; the main thread sleeps.
int toneChild(double seconds) {
  auto track = corvane::newPlatformAudioTrack(tone(seconds), false, false, 0, 1.0);
  if (!track) {
    std::fprintf(stderr, "gaps: no Corvane stream: %s\n", track.error().message.c_str());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds + 1));
  return 0;
}

// One run: Corvane's stream (a child running this program) and pacat play the tone at
// once, each into its own sink.
std::pair<Gaps, Gaps> playBoth(const std::string& self, double seconds, const std::string& rawTone,
                               const std::string& folder, bool busy) {
  const std::string corvaneCapture = folder + "/corvane.raw", pacatCapture = folder + "/pacat.raw";
  const std::vector<std::string> record = {"parec", "--format=s16le", "--rate=44100", "--channels=2",
                                           "--latency-msec=50"};
  auto recorder = [&](const char* sink, const std::string& into) {
    auto argv = record;
    argv.push_back(std::string("--device=") + sink + ".monitor");
    return spawn(argv, into);
  };
  const pid_t corvaneRecorder = recorder("gaps_corvane", corvaneCapture);
  const pid_t pacatRecorder = recorder("gaps_pacat", pacatCapture);
  std::this_thread::sleep_for(500ms);  // both recorders connected before a sound plays
  std::pair<Gaps, Gaps> result;
  {
    BusyMachine machine(busy);
    std::this_thread::sleep_for(500ms);  // the load is running when the tone starts
    const auto targetMs = corvane::lib::kPlaybackTargetBytes * 1000 / (kRate * corvane::kFrameBytes);
    const auto requestMs = corvane::lib::kPlaybackRequestBytes * 1000 / (kRate * corvane::kFrameBytes);
    const pid_t player = spawn({self, "--tone-child", std::to_string(seconds)}, {}, "gaps_corvane");
    const pid_t pacat = spawn({"pacat", "--device=gaps_pacat", "--format=s16le", "--rate=44100", "--channels=2",
                               "--latency-msec=" + std::to_string(targetMs),
                               "--process-time-msec=" + std::to_string(requestMs), rawTone});
    // Wake-ups over the same stretch of steady playback, ending before either stops.
    std::this_thread::sleep_for(1s);
    const int64_t playerBefore = contextSwitches(player), pacatBefore = contextSwitches(pacat);
    const double countedSeconds = std::max(1.0, seconds - 2);
    std::this_thread::sleep_for(std::chrono::duration<double>(countedSeconds));
    result.first.wakeupsPerSecond = double(contextSwitches(player) - playerBefore) / countedSeconds;
    result.second.wakeupsPerSecond = double(contextSwitches(pacat) - pacatBefore) / countedSeconds;
    ::waitpid(player, nullptr, 0);
    ::waitpid(pacat, nullptr, 0);
  }
  std::this_thread::sleep_for(500ms);
  endProcess(corvaneRecorder);
  endProcess(pacatRecorder);
  const double corvaneWakeups = result.first.wakeupsPerSecond, pacatWakeups = result.second.wakeupsPerSecond;
  result = {gapsIn(corvaneCapture), gapsIn(pacatCapture)};
  result.first.wakeupsPerSecond = corvaneWakeups;
  result.second.wakeupsPerSecond = pacatWakeups;
  return result;
}

void reportGaps(const std::string& prefix, const Gaps& gaps) {
  figure(prefix + "_gaps", gaps.count, "gaps");
  figure(prefix + "_lost_ms", gaps.lostMs, "ms");
  figure(prefix + "_longest_gap_ms", gaps.longestMs, "ms");
  if (gaps.count > 0) figure(prefix + "_first_gap_at_ms", gaps.firstGapAtMs, "ms");
  figure(prefix + "_heard_s", gaps.heardMs / 1000, "s");
  figure(prefix + "_wakeups_per_s_of_sound", gaps.wakeupsPerSecond, "per_s");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "--tone-child") return toneChild(std::atof(argv[2]));
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60;
  char selfPath[4096] = {};
  const ssize_t selfLength = ::readlink("/proc/self/exe", selfPath, sizeof selfPath - 1);
  const std::string self = selfLength > 0 ? std::string(selfPath, size_t(selfLength)) : std::string(argv[0]);
  char folderTemplate[] = "/tmp/corvane-gaps.XXXXXX";
  const char* folder = ::mkdtemp(folderTemplate);
  if (!folder) return 1;
  const auto pcm = tone(seconds);
  const std::string rawTone = std::string(folder) + "/tone.raw";
  std::ofstream(rawTone, std::ios::binary).write(reinterpret_cast<const char*>(pcm->data()), std::streamsize(pcm->size()));
  figure("gaps_buffer_target_ms", corvane::lib::kPlaybackTargetBytes * 1000.0 / (kRate * corvane::kFrameBytes), "ms");

  struct Server {
    const char* name;
    const char* start;
  };
  for (const Server server : {Server{"pulseaudio_realtime", "scripts/start-pulseaudio"},
                              Server{"pipewire_realtime", "scripts/start-pipewire"},
                              Server{"pulseaudio_normal_priority", "scripts/start-pulseaudio --normal-priority"}}) {
    SoundServer running(server.start);
    if (!running.ok()) {
      std::fprintf(stderr, "gaps: %s did not start\n", server.name);
      continue;
    }
    for (bool busy : {false, true}) {
      const std::string prefix = std::string(server.name) + (busy ? "_loaded" : "_idle");
      auto [corvaneGaps, pacatGaps] = playBoth(self, seconds, rawTone, folder, busy);
      reportGaps(prefix + "_corvane", corvaneGaps);
      reportGaps(prefix + "_pacat", pacatGaps);
      // Against pacat at the same buffer (a run where neither gapped counts as even).
      ratio(prefix + "_corvane_vs_pacat_gaps", corvaneGaps.count + 1.0, pacatGaps.count + 1.0);
      ratio(prefix + "_corvane_vs_pacat_wakeups", corvaneGaps.wakeupsPerSecond, pacatGaps.wakeupsPerSecond);
    }
  }
  shell(std::string("rm -rf '") + folder + "'");
  return 0;
}
