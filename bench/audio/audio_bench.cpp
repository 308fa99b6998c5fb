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

void report(const char* name, double value, const char* unit) { std::printf("%s %.4g %s\n", name, value, unit); }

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

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Each load uses a path spelling the cache has not seen, so every run really decodes.
double timeDecode(const std::string& file, int run, size_t* bytes) {
  std::string spelling = file;
  spelling.insert(spelling.rfind('/'), std::string(static_cast<size_t>(run) + 1, '/'));
  auto start = Clock::now();
  auto pcm = corvane::loadPCMData(spelling);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!pcm.ok()) {
    std::fprintf(stderr, "decode failed: %s\n", pcm.error().message.c_str());
    std::exit(1);
  }
  if (bytes) *bytes = (*pcm)->size();
  return ms;
}

void compareDecode(const char* name, const std::string& file, std::vector<std::string> reference, double goal) {
  std::vector<double> ours, theirs;
  for (int run = 0; run < kRuns; ++run) {
    ours.push_back(timeDecode(file, run, nullptr));
    theirs.push_back(timeProgram(reference));
  }
  double ratio = median(ours) / median(theirs);
  report((std::string(name) + "_ms").c_str(), median(ours), "ms");
  report((std::string(name) + "_mpg123_ms").c_str(), median(theirs), "ms");
  report((std::string(name) + "_ratio").c_str(), ratio, goal >= ratio ? "x(ok)" : "x(over-goal)");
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

double runTenTracks(const std::string& self, const std::string& file, double volume) {
  std::string out = "/tmp/corvane-bench-ten-" + std::to_string(getpid());
  std::vector<std::string> argv = {"/bin/sh", "-c",
                                   "'" + self + "' --ten-tracks '" + file + "' " + std::to_string(volume) + " > " + out};
  if (timeProgram(argv, {"LD_LIBRARY_PATH=" CORVANE_BINARY_DIR "/fake_pulse/full", "FAKE_PULSE_REALTIME=1"}) < 0) {
    return -1;
  }
  FILE* f = std::fopen(out.c_str(), "r");
  double percent = -1;
  if (f) {
    if (std::fscanf(f, "%lf", &percent) != 1) percent = -1;
    std::fclose(f);
  }
  std::remove(out.c_str());
  return percent;
}

// Child mode: decode one file and exit; the parent reads the peak RSS from wait4.
int decodeOnce(const std::string& file) { return corvane::loadPCMData(file).ok() ? 0 : 1; }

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
  struct rusage idle {}, usage44 {}, usage48 {};
  timeProgram({selfPath, "--decode-once", "/nonexistent"}, {}, &idle);
  timeProgram({selfPath, "--decode-once", file44}, {}, &usage44);
  timeProgram({selfPath, "--decode-once", file48}, {}, &usage48);
  report("peak_rss_decode_44k_3min", static_cast<double>(usage44.ru_maxrss - idle.ru_maxrss) / 1024.0, "MiB");
  report("peak_rss_decode_48k_3min", static_cast<double>(usage48.ru_maxrss - idle.ru_maxrss) / 1024.0, "MiB");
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
