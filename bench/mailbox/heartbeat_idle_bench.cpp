// What the status heartbeat costs with 20 mods, three loops side by side in one window,
// each with folders of its own, each on its own thread (whose CPU time is the figure:
// the loop, its inotify watch and every merge it makes run there):
//  - game closed: nobody opens an inbox; after the idle time nothing is written;
//  - reading: a reader thread opens and reads every inbox once a second and confirms
//    what it read in "inbox.state.json", as a mod does;
//  - the plain-design reference: every mod's inbox gets a heartbeat every second
//    whoever reads it (the same loop with the pause switched off), nobody reading.
// The window starts once the idle time has passed (15 s in), so the game-closed
// figure is the steady state; the files written into its folders during the window
// are counted with inotify. Then one heartbeat merge's CPU time, from a timing loop:
// as merges swap an inbox in (exchange the names, delete the old file) and, as the
// reference, with a rename over the old inbox.
//
//   heartbeat_idle_bench [--seconds 30] [--merges-only 1]  (the latter for profiling)
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_figures.h"
#include "common/clock.h"
#include "common/json.h"
#include "common/paths.h"
#include "common/run_flag.h"
#include "common/wait_group.h"
#include "mailbox/inbox_replace.h"
#include "mailbox/mailbox_files.h"
#include "mailbox/status_heartbeat.h"

namespace {

using namespace std::chrono_literals;
using corvane::bench::figure;
using corvane::bench::ratio;
using corvane::MonitoredMod;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kMods = 20;
constexpr auto kSettle = 15s;  // beyond the 10 s idle time
constexpr double kGoalClosed = 0.05;
constexpr double kGoalReading = 0.5;

std::string makeFolder(const std::string& parent, const std::string& name) {
  const std::string path = parent + "/" + name;
  fs::create_directories(path);
  return path;
}

// CPU time of a thread, in seconds.
double threadCpuSeconds(std::thread& thread) {
  clockid_t clock;
  if (::pthread_getcpuclockid(thread.native_handle(), &clock) != 0) return -1;
  timespec used{};
  ::clock_gettime(clock, &used);
  return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

// One heartbeat loop over its own 20 folders.
class Loop {
 public:
  Loop(const std::string& root, const std::string& name, std::chrono::milliseconds idleAfter) {
    for (int i = 0; i < kMods; ++i) {
      const std::string folder = makeFolder(root, name + "/mod" + std::to_string(i));
      mods.push_back({"mod" + std::to_string(i), folder, folder});
    }
    corvane::HeartbeatOptions options;
    options.idleAfter = idleAfter;
    group_.add();
    thread_ = std::thread([this, options] {
      corvane::broadcastBridgeStatusLoop(mods, group_, source_, running_, options);
    });
  }
  ~Loop() {
    running_ = false;
    thread_.join();
  }
  double cpuSeconds() { return threadCpuSeconds(thread_); }

  std::vector<MonitoredMod> mods;

 private:
  const corvane::BridgeStatusSource source_{"bench-run", nullptr};
  corvane::RunFlag running_{true};
  corvane::WaitGroup group_;
  std::thread thread_;
};

// Opens and reads every inbox once a second, as the game's mods do, and confirms the
// newest heartbeat it found. Counts reads whose newest heartbeat was more than two
// seconds old (after the first read of each inbox).
class Reader {
 public:
  explicit Reader(const std::vector<MonitoredMod>& mods) : mods_(mods), thread_([this] { run(); }) {}
  ~Reader() {
    stop_ = true;
    thread_.join();
  }
  int reads() const { return reads_; }
  int staleReads() const { return stale_; }

 private:
  void run() {
    auto next = Clock::now();
    while (!stop_) {
      for (const auto& mod : mods_) {
        auto read = corvane::readFile(mod.DynamicDataPath + "/inbox.json");
        const std::string text = read ? *read : "[]";
        int64_t newest = 0;
        if (auto inbox = corvane::json::parse(text); inbox && inbox->is_array()) {
          for (const auto& message : *inbox) {
            if (message.value("channel", "") == "corvane_status") {
              newest = std::max(newest, message.value("server_timestamp", int64_t{0}));
            }
          }
        }
        ++reads_;
        if (newest > 0 && newest < corvane::unixSeconds() - 2) ++stale_;
        if (newest > 0) {
          corvane::writeFile(mod.DynamicDataPath + "/inbox.state.json",
                             R"({"last_processed_ts":)" + std::to_string(newest) + "}");
        }
      }
      next += 1s;
      std::this_thread::sleep_until(next);
    }
  }

  const std::vector<MonitoredMod>& mods_;
  std::atomic<bool> stop_{false};
  std::atomic<int> reads_{0};
  std::atomic<int> stale_{0};
  std::thread thread_;
};

// Counts completed writes into the inboxes of some folders (written in place, or
// renamed in).
class WriteCounter {
 public:
  explicit WriteCounter(const std::vector<MonitoredMod>& mods) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    for (const auto& mod : mods) ::inotify_add_watch(fd_, mod.DynamicDataPath.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO);
  }
  ~WriteCounter() { ::close(fd_); }
  /// Completed writes since the last call.
  int take() {
    int writes = 0;
    alignas(inotify_event) char buffer[16384];
    ssize_t n;
    while ((n = ::read(fd_, buffer, sizeof buffer)) > 0) {
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        ++writes;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return writes;
  }

 private:
  int fd_;
};

// CPU time of one heartbeat merge: `rounds` heartbeats into 20 folders, as the loop
// makes them, timed on this thread.
double mergeMicros(const std::string& root, int rounds) {
  std::vector<std::string> folders;
  for (int i = 0; i < kMods; ++i) folders.push_back(makeFolder(root, "timing/mod" + std::to_string(i)));
  auto cpuNow = [] {
    timespec used{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
    return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
  };
  const std::vector<MonitoredMod> none;
  double start = 0;
  for (int round = -10; round < rounds; ++round) {
    if (round == 0) start = cpuNow();  // after ten rounds have filled the inboxes
    std::vector<MonitoredMod> mods;
    for (const auto& folder : folders) mods.push_back({"m", folder, folder});
    corvane::sendBridgeStatusHeartbeat(mods, corvane::BridgeStatusSource{"bench-run", nullptr});
  }
  return (cpuNow() - start) * 1e6 / rounds / kMods;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 30;
  bool mergesOnly = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--seconds") seconds = std::atoi(argv[i + 1]);
    if (std::string(argv[i]) == "--merges-only") mergesOnly = std::atoi(argv[i + 1]) != 0;
  }
  std::string pattern = (fs::temp_directory_path() / "corvane-heartbeat-bench-XXXXXX").string();
  const char* made = ::mkdtemp(pattern.data());
  if (made == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string root = made;

  if (mergesOnly) seconds = 0;
  figure("goal_heartbeat_cpu_20mods_game_closed", kGoalClosed, "%_of_one_core");
  figure("goal_heartbeat_cpu_20mods_reading", kGoalReading, "%_of_one_core");
  if (seconds > 0) {
    Loop closed(root, "closed", corvane::kInboxIdleAfter);
    Loop reading(root, "reading", corvane::kInboxIdleAfter);
    Loop plain(root, "plain", 0ms);
    Reader reader(reading.mods);
    WriteCounter closedWrites(closed.mods);
    std::this_thread::sleep_for(kSettle);

    closedWrites.take();
    const int staleBefore = reader.staleReads();
    const int readsBefore = reader.reads();
    const double closedStart = closed.cpuSeconds();
    const double readingStart = reading.cpuSeconds();
    const double plainStart = plain.cpuSeconds();
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double closedCpu = 100.0 * (closed.cpuSeconds() - closedStart) / wall;
    const double readingCpu = 100.0 * (reading.cpuSeconds() - readingStart) / wall;
    const double plainCpu = 100.0 * (plain.cpuSeconds() - plainStart) / wall;

    figure("window_seconds_after_15s", wall, "s");
    figure("heartbeat_cpu_20mods_game_closed", closedCpu, "%_of_one_core");
    figure("heartbeat_files_written_20mods_game_closed", closedWrites.take(), "files");
    figure("heartbeat_cpu_20mods_reading", readingCpu, "%_of_one_core");
    figure("heartbeat_reader_reads", reader.reads() - readsBefore, "reads");
    figure("heartbeat_reader_stale_reads", reader.staleReads() - staleBefore, "reads");
    figure("reference_plain_heartbeat_cpu_20mods", plainCpu, "%_of_one_core");
    ratio("heartbeat_cpu_20mods_game_closed_vs_goal", closedCpu, kGoalClosed);
    ratio("heartbeat_cpu_20mods_reading_vs_goal", readingCpu, kGoalReading);
    ratio("heartbeat_cpu_20mods_game_closed_vs_plain", closedCpu, plainCpu);
    ratio("heartbeat_cpu_20mods_reading_vs_plain", readingCpu, plainCpu);
  }
  const double exchangeMicros = mergeMicros(root + "/exchange", 500);
  corvane::setInboxRenameOverForBenchmarks(true);
  const double renameOverMicros = mergeMicros(root + "/rename-over", 500);
  corvane::setInboxRenameOverForBenchmarks(false);
  figure("heartbeat_merge_cpu", exchangeMicros, "us");
  figure("reference_heartbeat_merge_cpu_rename_over", renameOverMicros, "us");
  ratio("heartbeat_merge_cpu_vs_rename_over", exchangeMicros, renameOverMicros);
  fs::remove_all(root);
  return 0;
}
