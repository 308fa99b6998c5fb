// Mailbox figures of the real daemon against the real corvane-relay, with 1 and 20 mods:
//  - outbox write (a mod's read-append-write) → the message arriving at the relay; beside
//    it, the same measured on the daemon's senders run in this process, once as the
//    daemon runs them and once driven by the 25 ms tick alone (the reference: a pass
//    no longer waits for the tick once the mod has closed its write);
//  - relay post (another client) → the message in every mod's inbox;
//  - the daemon's CPU with 20 mods and nothing to send, over 30 s: with the game closed
//    (nobody has read an inbox for longer than the heartbeat's idle time; the inbox
//    files written meanwhile are counted), then with every inbox read once a second.
// Prints one "name value unit" line per figure, the goals as "goal_..." lines and a
// "..._ratio" line per figure against its goal (and, for idle CPU, against a plain
// one-thread-per-mod 25 ms reader measured beside the daemon in the same run).
//
//   mailbox_bench [--samples N] [--idle-seconds S]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_daemon.h"
#include "bench_figures.h"
#include "child_process.h"
#include "common/run_flag.h"
#include "lib/curl/http_client.h"
#include "common/json.h"
#include "common/wait_group.h"
#include "mailbox/outbox_sender.h"
#include "mailbox/status_heartbeat.h"
#include "mailbox/relay_client.h"
#include "daemon_install.h"
#include "fake_install.h"
#include "temp_dir.h"
#include "wait.h"

namespace {

using corvane::bench::children;
using corvane::bench::cpuSeconds;
using corvane::bench::figure;
using corvane::bench::installWithMods;
using corvane::bench::killChildren;
using corvane::bench::percentile;
using corvane::bench::ratio;

using namespace std::chrono_literals;
using namespace corvane;
using namespace corvane::testing;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;


double millisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// What a mod does to send: read the outbox, decode, append, write it back in place.
void modAppends(const std::string& outbox, const std::string& message) {
  std::string text;
  if (std::ifstream in(outbox); in) text.assign(std::istreambuf_iterator<char>(in), {});
  auto elements = json::decodeRawArray(text.empty() ? "[]" : text);
  std::vector<std::string> values = elements ? *elements : std::vector<std::string>{};
  values.push_back(message);
  std::ofstream(outbox, std::ios::trunc) << json::encodeRawArray(values);
}

class Relay {
 public:
  Relay() : url_(corvane::bench::startRelay(process_, {"--max-events", "100000"})) {}
  const std::string& url() const { return url_; }

  bool post(const std::string& payload) const {
    auto result = client_.post(url_ + "/trailmakers/corvane/send.php",
                               {{"Content-Type", "application/x-www-form-urlencoded"}, {"X-Corvane-Client", "bench"}},
                               "json_payload=" + formUrlEncode(payload));
    return result.hasResponse() && result.response().statusCode == 200;
  }

 private:
  std::unique_ptr<ChildProcess> process_;
  std::string url_;
  HttpClient client_{5s};
};

// Long-polls the relay as its own client and notes when each "seq" arrives.
class ArrivalWatcher {
 public:
  explicit ArrivalWatcher(const std::string& relayUrl)
      : url_(relayUrl + "/trailmakers/corvane/receive.php"), thread_([this] { run(); }) {}
  ~ArrivalWatcher() {
    stop_ = true;
    thread_.join();
  }
  std::optional<Clock::time_point> arrivalOf(int seq) {
    std::lock_guard lock(mu_);
    auto it = arrivals_.find(seq);
    if (it == arrivals_.end()) return std::nullopt;
    return it->second;
  }

 private:
  void run() {
    HttpClient client(1s);  // short polls, so the watcher stops promptly
    int64_t since = 0;
    while (!stop_) {
      auto result = client.get(url_ + "?since=0&since_id=" + std::to_string(since), {{"X-Corvane-Client", "watcher"}});
      auto now = Clock::now();
      if (!result.hasResponse()) continue;
      json::RecordReader reader(result.response().body);
      std::vector<std::string> events;
      reader.rawArray("events", events);
      reader.int64("last_event_id", since);
      std::lock_guard lock(mu_);
      for (const auto& raw : events) {
        auto event = json::parse(raw);
        if (event && event->is_object() && event->contains("bench_seq")) arrivals_[(*event)["bench_seq"].get<int>()] = now;
      }
    }
  }

  std::string url_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::map<int, Clock::time_point> arrivals_;
  std::thread thread_;
};

// Wakes when any mod's "inbox.json" is replaced.
class InboxWatch {
 public:
  explicit InboxWatch(const std::vector<MonitoredMod>& mods) : fd_(::inotify_init1(IN_CLOEXEC)) {
    for (const auto& mod : mods) ::inotify_add_watch(fd_, mod.DynamicDataPath.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
  }
  ~InboxWatch() { ::close(fd_); }
  /// Waits up to `timeout` for the next replacement anywhere.
  void wait(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) > 0) {
      char buffer[4096];
      [[maybe_unused]] auto n = ::read(fd_, buffer, sizeof buffer);
    }
  }

 private:
  int fd_;
};

// Counts the inbox files written (completed, or renamed in) in the mods' folders.
class InboxWriteCounter {
 public:
  explicit InboxWriteCounter(const std::vector<MonitoredMod>& mods) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    for (const auto& mod : mods) ::inotify_add_watch(fd_, mod.DynamicDataPath.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
  }
  ~InboxWriteCounter() { ::close(fd_); }
  /// Inbox writes since the last call.
  int take() {
    int writes = 0;
    alignas(inotify_event) char buffer[16384];
    ssize_t n;
    while ((n = ::read(fd_, buffer, sizeof buffer)) > 0) {
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0 && std::string(event->name).rfind("inbox.json", 0) == 0) ++writes;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return writes;
  }

 private:
  int fd_;
};

// The reference for idle CPU, measured in this process beside the daemon: the plain
// design, one thread per mod reading its outbox on every 25 ms tick. Returns the CPU
// those threads used, in % of one core.
double plainTickReaderCpu(const std::vector<MonitoredMod>& mods, int seconds) {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> cpuNanos{0};
  std::vector<std::thread> threads;
  for (const auto& mod : mods) {
    threads.emplace_back([&, path = mod.DynamicDataPath + "/outbox.json"] {
      auto next = Clock::now();
      while (!stop) {
        next += 25ms;
        std::this_thread::sleep_until(next);
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        char buffer[4096];
        if (fd >= 0) {
          [[maybe_unused]] auto n = ::read(fd, buffer, sizeof buffer);
          ::close(fd);
        }
      }
      timespec used{};
      ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
      cpuNanos += static_cast<int64_t>(used.tv_sec) * 1'000'000'000 + used.tv_nsec;
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& thread : threads) thread.join();
  return 100.0 * static_cast<double>(cpuNanos.load()) / 1e9 / seconds;
}


// Outbox write → arrival at the relay, `samples` times, one mod after the other, each
// write at a random point of the senders' tick. Milliseconds, of the messages that came.
std::vector<double> outboxToRelay(const Relay& relay, const std::vector<MonitoredMod>& mods, int samples) {
  std::mt19937 rng(6789);
  std::uniform_int_distribution<int> phase(0, 25000);
  ArrivalWatcher watcher(relay.url());
  std::this_thread::sleep_for(200ms);
  std::vector<double> latencies;
  for (int i = 0; i < samples; ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(phase(rng)));  // any point of the sender's tick
    const auto& mod = mods[static_cast<size_t>(i) % mods.size()];
    auto start = Clock::now();
    modAppends(mod.DynamicDataPath + "/outbox.json", R"({"channel":"bench","bench_seq":)" + std::to_string(i) + "}");
    if (waitUntil([&] { return watcher.arrivalOf(i).has_value(); }, 5s, 0ms)) {
      latencies.push_back(std::chrono::duration<double, std::milli>(*watcher.arrivalOf(i) - start).count());
    }
  }
  if (static_cast<int>(latencies.size()) != samples) {
    std::printf("outbox_to_relay_lost %d messages\n", samples - static_cast<int>(latencies.size()));
  }
  return latencies;
}

void printOutboxToRelay(const std::string& name, const std::string& suffix, const std::vector<double>& latencies) {
  figure(name + "_p50" + suffix, percentile(latencies, 50), "ms");
  figure(name + "_p99" + suffix, percentile(latencies, 99), "ms");
  ratio(name + "_p50" + suffix + "_vs_goal", percentile(latencies, 50), 3);
  ratio(name + "_p99" + suffix + "_vs_goal", percentile(latencies, 99), 10);
}

// The daemon's outbox senders run in this process against a relay of their own, for
// `modCount` mods; `startOnWrite` off drives them by the tick alone.
std::vector<double> sendersInProcess(int modCount, int samples, bool startOnWrite) {
  TempDir root;
  Relay relay;
  corvane::RunFlag running{true};
  const RelayClient client(relay.url(), "bench-senders", running);
  const OutboxHandlers handlers;
  std::vector<MonitoredMod> mods;
  for (int i = 0; i < modCount; ++i) {
    const std::string folder = root / ("mod" + std::to_string(i));
    writeText(folder + "/outbox.json", "[]");
    mods.push_back({"mod" + std::to_string(i), folder, folder});
  }
  WaitGroup group;
  std::vector<std::thread> threads;
  for (const auto& mod : mods) {
    group.add();
    threads.emplace_back([&, startOnWrite] {
      OutboxLoopOptions options;
      options.startOnWrite = startOnWrite;
      pollOutboxAndSendWith(mod, group, client, handlers, running, options);
    });
  }
  std::vector<double> latencies = outboxToRelay(relay, mods, samples);
  running = false;
  for (auto& thread : threads) thread.join();
  return latencies;
}

void runFor(int modCount, int samples, int idleSeconds) {
  TempDir root;
  FakeInstall install = installWithMods(root.path() + "/game", modCount);
  Relay relay;
  DaemonInstall daemon;
  daemon.setRelayUrl(relay.url());
  auto process = daemon.start(install.home);
  children.push_back(process->pid());
  if (!waitUntil([&] { return process->output().find("Config loaded. Monitoring " + std::to_string(modCount)) !=
                              std::string::npos; },
                 20s)) {
    std::fprintf(stderr, "daemon did not come up:\n%s\n", process->output().c_str());
    std::exit(1);
  }
  const std::string suffix = "_" + std::to_string(modCount) + (modCount == 1 ? "mod" : "mods");
  auto inboxHas = [&](const MonitoredMod& mod, const std::string& marker) {
    return readText(mod.DynamicDataPath + "/inbox.json").find(marker) != std::string::npos;
  };
  // The mods confirm what they have read, as real ones do, so inboxes stay short: the
  // heartbeats up to a few seconds ahead and the newest relayed event each inbox holds
  // (a counter beyond the relay's next ids would have every later event dropped as
  // already processed).
  auto confirmAll = [&] {
    for (const auto& mod : install.mods) {
      int64_t newestEvent = 0;
      if (auto events = json::decodeRawArray(readText(mod.DynamicDataPath + "/inbox.json"))) {
        for (const auto& event : *events) {
          auto parsed = json::parse(event);
          if (!parsed || !parsed->is_object() || !(*parsed)["bridge_event_id"].is_number_integer()) continue;
          newestEvent = std::max(newestEvent, (*parsed)["bridge_event_id"].get<int64_t>());
        }
      }
      writeText(mod.DynamicDataPath + "/inbox.state.json",
                R"({"last_processed_ts":)" + std::to_string(std::time(nullptr) + 5) +
                    R"(,"last_processed_event_id":)" + std::to_string(newestEvent) + "}");
    }
  };
  relay.post(R"([{"channel":"warmup"}])");
  waitUntil([&] { return inboxHas(install.mods.back(), "warmup"); }, 10s);

  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> phase(0, 25000);

  {
    const std::vector<double> latencies = outboxToRelay(relay, install.mods, samples);
    printOutboxToRelay("outbox_to_relay", suffix, latencies);
    const std::vector<double> inProcess = sendersInProcess(modCount, samples, true);
    printOutboxToRelay("outbox_to_relay_in_process", suffix, inProcess);
    const std::vector<double> tickOnly = sendersInProcess(modCount, samples, false);
    printOutboxToRelay("reference_outbox_to_relay_tick_only", suffix, tickOnly);
    ratio("outbox_to_relay_p50" + suffix + "_vs_tick_only", percentile(latencies, 50), percentile(tickOnly, 50));
    ratio("outbox_to_relay_p99" + suffix + "_vs_tick_only", percentile(latencies, 99), percentile(tickOnly, 99));
  }

  {
    InboxWatch watch(install.mods);
    std::vector<double> latencies;
    for (int i = 0; i < samples; ++i) {
      confirmAll();
      std::this_thread::sleep_for(std::chrono::microseconds(phase(rng) / 5));
      const std::string marker = "\"relay_seq\":" + std::to_string(i) + ",";
      auto start = Clock::now();
      relay.post(R"([{"channel":"bench","relay_seq":)" + std::to_string(i) + "}]");
      size_t reached = 0;
      while (millisSince(start) < 5000) {
        while (reached < install.mods.size() && inboxHas(install.mods[reached], marker)) ++reached;
        if (reached == install.mods.size()) break;
        watch.wait(5ms);
      }
      if (reached == install.mods.size()) latencies.push_back(millisSince(start));
    }
    figure("relay_to_all_inboxes_p50" + suffix, percentile(latencies, 50), "ms");
    figure("relay_to_all_inboxes_p99" + suffix, percentile(latencies, 99), "ms");
    ratio("relay_to_all_inboxes_p50" + suffix + "_vs_goal", percentile(latencies, 50), 5);
  }

  if (idleSeconds > 0) {
    // The daemon's CPU over the window, in % of one core.
    auto daemonCpuOver = [&](int seconds) {
      const double before = cpuSeconds(process->pid());
      const auto start = Clock::now();
      std::this_thread::sleep_for(std::chrono::seconds(seconds));
      const double used = cpuSeconds(process->pid()) - before;
      return 100.0 * used / std::chrono::duration<double>(Clock::now() - start).count();
    };
    // The game closed: nobody reads an inbox from here on, so once the idle time has
    // passed the heartbeat writes nothing.
    confirmAll();
    std::this_thread::sleep_for(kInboxIdleAfter + 2s);
    InboxWriteCounter writes(install.mods);
    const double daemonCpu = daemonCpuOver(idleSeconds);
    figure("daemon_idle_cpu" + suffix, daemonCpu, "%_of_one_core");
    figure("daemon_idle_inbox_writes" + suffix, writes.take(), "files");
    // The game running: every inbox read once a second, and what was read confirmed.
    double readingCpu = 0;
    {
      std::atomic<bool> stop{false};
      std::thread reader([&] {
        auto next = Clock::now();
        while (!stop) {
          for (const auto& mod : install.mods) readText(mod.DynamicDataPath + "/inbox.json");
          confirmAll();
          next += 1s;
          std::this_thread::sleep_until(next);
        }
      });
      std::this_thread::sleep_for(2s);
      readingCpu = daemonCpuOver(idleSeconds);
      stop = true;
      reader.join();
    }
    figure("daemon_cpu_inboxes_read_every_second" + suffix, readingCpu, "%_of_one_core");
    const double plainCpu = plainTickReaderCpu(install.mods, idleSeconds);
    figure("reference_plain_tick_readers_cpu" + suffix, plainCpu, "%_of_one_core");
    ratio("daemon_idle_cpu" + suffix + "_vs_goal", daemonCpu, 0.05);
    ratio("daemon_idle_cpu" + suffix + "_vs_plain_tick_readers", daemonCpu, plainCpu);
    ratio("daemon_cpu_inboxes_read_every_second" + suffix + "_vs_goal", readingCpu, 0.5);
  }
  process->signal(SIGTERM);
  process->waitExit(15s);
}

}  // namespace

int main(int argc, char** argv) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, killChildren);
  int samples = 200;
  int idleSeconds = 30;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    if (name == "--samples") samples = std::atoi(argv[i + 1]);
    if (name == "--idle-seconds") idleSeconds = std::atoi(argv[i + 1]);
  }
  figure("goal_outbox_to_relay_p50", 3, "ms");
  figure("goal_outbox_to_relay_p99", 10, "ms");
  figure("goal_relay_to_all_inboxes_p50_20mods", 5, "ms");
  figure("goal_daemon_idle_cpu_20mods", 0.05, "%_of_one_core");
  figure("goal_daemon_cpu_inboxes_read_every_second_20mods", 0.5, "%_of_one_core");
  runFor(1, samples, 0);
  runFor(20, samples, idleSeconds);
  return 0;
}
