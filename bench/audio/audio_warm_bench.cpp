// Warming the decode cache for a player with many mods: 200 MP3 files of 10 s each
// (338 MiB of PCM in all, more than the cache's budget) handed to warmPCMData
// at once, as the asset index does. Printed as "name value unit":
//   peak resident set growth while warming   (goal ≤ the cache budget + 50 MiB)
//   most threads alive while warming         (goal: the process's own + 1 worker)
//   bytes the cache holds afterwards (≤ the budget), files warmed, time taken
// Usage: corvane_audio_warm_bench [folder for the generated MP3 files]
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "audio/pcm.h"
#include "audio/pcm_cache.h"
#include "audio/pcm_warm_pool.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kFiles = 200;

void report(const char* name, double value, const char* unit) { std::printf("%s %.6g %s\n", name, value, unit); }
void goal(const char* name, double value, double goalValue) {
  double ratio = value / goalValue;
  std::printf("%s %.4g %s\n", name, ratio, ratio <= 1 ? "x(ok)" : "x(over-goal)");
}

long statusKiB(const char* field) {
  FILE* status = std::fopen("/proc/self/status", "r");
  long kib = -1;
  char line[256];
  const std::string format = std::string(field) + ": %ld kB";
  while (status && std::fgets(line, sizeof line, status)) {
    if (std::sscanf(line, format.c_str(), &kib) == 1) break;
  }
  if (status) std::fclose(status);
  return kib;
}

size_t threadCount() {
  size_t n = 0;
  DIR* tasks = ::opendir("/proc/self/task");
  if (!tasks) return 0;
  while (const dirent* entry = ::readdir(tasks)) n += entry->d_name[0] != '.';
  ::closedir(tasks);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  char folderTemplate[] = "/tmp/corvane-warm-bench-XXXXXX";
  const std::string folder = argc > 1 ? argv[1] : mkdtemp(folderTemplate);
  const std::string source = folder + "/tone_10s.mp3";
  const std::string make = "ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=44100:duration=10 "
                           "-ac 2 -c:a libmp3lame -b:a 128k '" + source + "'";
  if (std::system(make.c_str()) != 0) {
    std::fprintf(stderr, "ffmpeg could not make the 10 s test file\n");
    return 1;
  }
  std::vector<std::string> paths;
  for (int i = 0; i < kFiles; ++i) {
    paths.push_back(folder + "/mod" + std::to_string(i) + ".mp3");
    std::filesystem::remove(paths.back());
    std::filesystem::copy_file(source, paths.back());
  }

  const long rssBefore = statusKiB("VmRSS");
  const size_t threadsBefore = threadCount();
  std::atomic<bool> done{false};
  size_t mostThreads = threadsBefore;
  std::thread sampler([&] {
    while (!done) {
      mostThreads = std::max(mostThreads, threadCount());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const auto start = Clock::now();
  for (const auto& path : paths) corvane::warmPCMData(path);
  const bool idle = corvane::audioWarmPool().waitIdle(std::chrono::minutes(10));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  done = true;
  sampler.join();
  if (!idle) {
    std::fprintf(stderr, "warming did not finish\n");
    return 1;
  }
  const double budgetMiB = double(corvane::audioDecodeCache().budgetBytes()) / (1024 * 1024);
  const double growthMiB = double(statusKiB("VmHWM") - rssBefore) / 1024;
  report("warm_files", kFiles, "files");
  report("warm_files_cached", double(corvane::audioDecodeCache().size()), "files");
  report("warm_cache_bytes", double(corvane::audioDecodeCache().bytes()) / (1024 * 1024), "MiB");
  report("warm_cache_budget", budgetMiB, "MiB");
  report("warm_seconds", seconds, "s");
  report("warm_peak_rss_growth", growthMiB, "MiB");
  goal("warm_peak_rss_growth_goal_budget_plus_50MiB_ratio", growthMiB, budgetMiB + 50);
  // The sampler thread is this bench's own; the pool may add one worker.
  report("warm_threads_most", double(mostThreads - 1), "threads");
  report("warm_threads_before", double(threadsBefore), "threads");
  goal("warm_threads_goal_own_plus_1_ratio", double(mostThreads - 1), double(threadsBefore + 1));
  if (argc <= 1) std::filesystem::remove_all(folder);
  return 0;
}
