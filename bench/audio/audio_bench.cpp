// Audio pipeline figures, each printed as "name value unit", with the mpg123 program
// measured in the same run as the reference:
//   decode of a 3-minute 44.1 kHz file into the cache vs `mpg123 -s`   (goal ratio ≤ 1.0)
//   decode + resample of a 3-minute 48 kHz file vs `mpg123 -s -r 44100` (goal ratio ≤ 1.1)
//   bytes the cache holds per minute (must be 10 584 000), peak RSS while decoding
//   CPU of ten tracks playing at once at volume 1 and 0.5, against the paced stand-in
// Usage: corvane_audio_bench [folder for the generated MP3 files]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_output_linux.h"
#include "audio/pcm.h"
#include "audio/pcm_cache.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRuns = 5;

void report(const char* name, double value, const char* unit) { std::printf("%s %.10g %s\n", name, value, unit); }

// Runs argv to completion with stdout to /dev/null; returns its wall time in ms, or -1.
double timeProgram(std::vector<std::string> argv, const std::vector<std::string>& extraEnv = {},
                   struct rusage* usage = nullptr) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> envStrings(extraEnv);
  for (char** e = environ; *e; ++e) envStrings.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  auto start = Clock::now();
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  struct rusage ignored {};
  wait4(pid, &status, 0, usage ? usage : &ignored);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The least disturbed of several runs: other work on the machine only ever adds time.
double fastest(const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); }

struct Timing {
  double wallMs = 0;
  double cpuMs = 0;  // user + system: what the work costs, whatever else the machine runs
};

// All threads of this process: a decode runs on a thread of its own.
double processCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double rusageCpuMs(const struct rusage& usage) {
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Each load uses a path spelling the cache has not seen, so every run really decodes.
Timing timeDecode(const std::string& file, int run, size_t* bytes) {
  std::string spelling = file;
  spelling.insert(spelling.rfind('/'), std::string(static_cast<size_t>(run) + 1, '/'));
  auto start = Clock::now();
  double cpuStart = processCpuMs();
  auto pcm = corvane::loadPCMData(spelling);
  // The load returns on the first frames; the rest decodes on a thread of its own.
  auto failure = pcm.ok() ? (*pcm)->waitWhole() : corvane::Status(pcm.error());
  Timing timing{std::chrono::duration<double, std::milli>(Clock::now() - start).count(), processCpuMs() - cpuStart};
  if (failure) {
    std::fprintf(stderr, "decode failed: %s\n", failure->message.c_str());
    std::exit(1);
  }
  if (bytes) *bytes = (*pcm)->size();
  return timing;
}

void compareDecode(const std::string& name, const std::string& file, std::vector<std::string> reference,
                   double goal) {
  std::vector<double> oursWall, oursCpu, theirsWall, theirsCpu;
  for (int run = 0; run < kRuns; ++run) {
    Timing ours = timeDecode(file, run, nullptr);
    oursWall.push_back(ours.wallMs);
    oursCpu.push_back(ours.cpuMs);
    struct rusage usage {};
    theirsWall.push_back(timeProgram(reference, {}, &usage));
    theirsCpu.push_back(rusageCpuMs(usage));
  }
  double cpuRatio = fastest(oursCpu) / fastest(theirsCpu);
  report((name + "_wall_ms").c_str(), fastest(oursWall), "ms");
  report((name + "_mpg123_wall_ms").c_str(), fastest(theirsWall), "ms");
  report((name + "_wall_ratio").c_str(), fastest(oursWall) / fastest(theirsWall), "x");
  report((name + "_cpu_ms").c_str(), fastest(oursCpu), "ms");
  report((name + "_mpg123_cpu_ms").c_str(), fastest(theirsCpu), "ms");
  report((name + "_cpu_ratio").c_str(), cpuRatio, cpuRatio <= goal ? "x(ok)" : "x(over-goal)");
}

// Child mode: ten looping tracks for a few seconds; prints the CPU share of one core.
int tenTracks(const std::string& file, double volume) {
  auto pcm = corvane::loadPCMData(file);
  if (!pcm.ok()) return 1;
  std::vector<corvane::PlatformAudioTrackPtr> tracks;
  for (int i = 0; i < 10; ++i) {
    auto track = corvane::newPlatformAudioTrack(*pcm, true, false, 0, volume);
    if (!track.ok()) {
      std::fprintf(stderr, "track: %s\n", track.error().message.c_str());
      return 1;
    }
    tracks.push_back(*track);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  struct rusage before {}, after {};
  getrusage(RUSAGE_SELF, &before);
  auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(4));
  getrusage(RUSAGE_SELF, &after);
  double wall = std::chrono::duration<double>(Clock::now() - start).count();
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  double cpu = seconds(after.ru_utime) - seconds(before.ru_utime) + seconds(after.ru_stime) - seconds(before.ru_stime);
  for (auto& track : tracks) track->Stop();
  std::printf("%.4f\n", 100.0 * cpu / wall);
  return 0;
}

// This process's own peak resident set (VmHWM). getrusage and wait4 would not do: a
// process started by posix_spawn inherits its parent's peak through the shared memory
// map that exists until exec.
long peakResidentKiB() {
  FILE* status = std::fopen("/proc/self/status", "r");
  long kib = -1;
  char line[256];
  while (status && std::fgets(line, sizeof line, status)) {
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  }
  if (status) std::fclose(status);
  return kib;
}

// Child mode: decode one file; prints the growth of the peak resident set in KiB.
int decodeOnce(const std::string& file) {
  long before = peakResidentKiB();
  auto pcm = corvane::loadPCMData(file);
  if (!pcm.ok() || (*pcm)->waitWhole()) return 1;
  std::printf("%ld\n", peakResidentKiB() - before);
  return 0;
}

// Runs this program in a child mode and reads the one number it prints.
double childFigure(const std::string& self, const std::string& arguments, const std::vector<std::string>& env = {}) {
  std::string out = "/tmp/corvane-audio-bench-out-" + std::to_string(getpid());
  if (timeProgram({"/bin/sh", "-c", "'" + self + "' " + arguments + " > " + out}, env) < 0) return -1;
  FILE* f = std::fopen(out.c_str(), "r");
  double value = -1;
  if (f) {
    if (std::fscanf(f, "%lf", &value) != 1) value = -1;
    std::fclose(f);
  }
  std::remove(out.c_str());
  return value;
}

double runTenTracks(const std::string& self, const std::string& file, double volume) {
  return childFigure(self, "--ten-tracks '" + file + "' " + std::to_string(volume),
                     {"LD_LIBRARY_PATH=" CORVANE_BINARY_DIR "/fake_pulse/full", "FAKE_PULSE_REALTIME=1"});
}

bool makeTone(const std::string& path, int rate, int seconds) {
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                   "sine=frequency=440:sample_rate=" + std::to_string(rate) +
                                       ":duration=" + std::to_string(seconds),
                                   "-ac", "2", "-c:a", "libmp3lame", "-b:a", "128k", path};
  return timeProgram(argv) >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--ten-tracks") == 0) return tenTracks(argv[2], std::atof(argv[3]));
  if (argc == 3 && std::strcmp(argv[1], "--decode-once") == 0) return decodeOnce(argv[2]);

  char folderTemplate[] = "/tmp/corvane-audio-bench-XXXXXX";
  std::string folder = argc > 1 ? argv[1] : mkdtemp(folderTemplate);
  const std::string file44 = folder + "/tone44_3min.mp3";
  const std::string file48 = folder + "/tone48_3min.mp3";
  if ((access(file44.c_str(), R_OK) != 0 && !makeTone(file44, 44100, 180)) ||
      (access(file48.c_str(), R_OK) != 0 && !makeTone(file48, 48000, 180))) {
    std::fprintf(stderr, "ffmpeg could not make the 3-minute test files\n");
    return 1;
  }

  compareDecode("decode_44k_3min", file44, {"mpg123", "-q", "-s", file44}, 1.0);
  compareDecode("decode_48k_resample_3min", file48, {"mpg123", "-q", "-s", "-r", "44100", file48}, 1.1);

  size_t bytes = 0;
  timeDecode(file44, 99, &bytes);
  report("cache_bytes_per_minute", static_cast<double>(bytes) / 3.0, "bytes");

  char self[4096] = {};
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string selfPath = n > 0 ? std::string(self, static_cast<size_t>(n)) : argv[0];
  report("peak_rss_growth_decode_44k_3min", childFigure(selfPath, "--decode-once '" + file44 + "'") / 1024.0, "MiB");
  report("peak_rss_growth_decode_48k_3min", childFigure(selfPath, "--decode-once '" + file48 + "'") / 1024.0, "MiB");
  report("decoded_buffer_3min", static_cast<double>(bytes) / (1024.0 * 1024.0), "MiB");

  report("cpu_ten_tracks_volume_1", runTenTracks(selfPath, file44, 1.0), "%core");
  report("cpu_ten_tracks_volume_0.5", runTenTracks(selfPath, file44, 0.5), "%core");
  if (argc <= 1) {
    std::remove(file44.c_str());
    std::remove(file48.c_str());
    rmdir(folder.c_str());
  }
  return 0;
}
