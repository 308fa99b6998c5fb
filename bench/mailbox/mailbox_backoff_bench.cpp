// How the daemon's outbox senders treat a relay that fails or holds them back, against
// the real corvane-relay, with the senders run in this process as the daemon runs them:
//  - posts per second against a relay that answers every post with a redirect, over
//    the first S seconds, for 1 and 20 mods; beside it the same senders without the
//    back-off (every failed post tried again on the next pass, the behaviour before it)
//    and the 25 ms tick's 40 posts a second per mod;
//  - how long a backlog of 10 000 messages in one mod's outbox takes to reach a peer,
//    in order, every message once: against a relay whose per-client share is lifted
//    (the senders' own pace under the 50 posts/s limit), and against the default relay
//    with its retention shortened to R seconds. The share (1 000 events) is freed only
//    as events expire, whoever has read them: the default relay's figure is the
//    windows that run waited for, each 600 s plus what it took beyond the retention;
//    the floor is 9 windows of 1 000.
// Prints one "name value unit" line per figure and a "..._ratio" line per comparison.
//
//   mailbox_backoff_bench [--seconds S] [--retention-seconds R] [--messages N]
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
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
#include "daemon_install.h"
#include "mailbox/outbox_sender.h"
#include "mailbox/relay_client.h"
#include "temp_dir.h"
#include "wait.h"

namespace {

using corvane::bench::children;
using corvane::bench::figure;
using corvane::bench::killChildren;
using corvane::bench::ratio;

using namespace std::chrono_literals;
using namespace corvane;
using namespace corvane::testing;
using Clock = std::chrono::steady_clock;

class Relay {
 public:
  explicit Relay(const std::vector<std::string>& args) : url_(corvane::bench::startRelay(process_, args)) {}
  const std::string& url() const { return url_; }

  /// Posts answered so far, by status (the relay's own counters).
  std::map<int, long> postsByStatus() const {
    std::map<int, long> posts;
    auto result = client_.get(url_ + "/metrics");
    if (!result.hasResponse()) return posts;
    static const std::regex line(R"re(corvane_relay_posts_total\{status="([0-9]+)"\} ([0-9]+))re");
    const std::string& text = result.response().body;
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
      posts[std::stoi((*it)[1].str())] = std::stol((*it)[2].str());
    }
    return posts;
  }
  long posts() const {
    long all = 0;
    for (const auto& [status, n] : postsByStatus()) all += n;
    return all;
  }

 private:
  std::unique_ptr<ChildProcess> process_;
  std::string url_;
  HttpClient client_{5s};
};

// The outbox senders of `mods`, run as the daemon runs them, one thread each, sharing
// one relay client.
class Senders {
 public:
  Senders(const std::string& relayUrl, const std::vector<MonitoredMod>& mods, BackoffPolicy backoff)
      : client_(relayUrl, "bench-senders", running_) {
    for (const auto& mod : mods) {
      group_.add();
      threads_.emplace_back([this, mod, backoff] {
        OutboxLoopOptions options;
        options.backoff = backoff;
        pollOutboxAndSendWith(mod, group_, client_, handlers_, running_, options);
      });
    }
  }
  ~Senders() {
    running_ = false;
    for (auto& thread : threads_) thread.join();
  }

 private:
  corvane::RunFlag running_{true};
  WaitGroup group_;
  RelayClient client_;
  OutboxHandlers handlers_;
  std::vector<std::thread> threads_;
};

std::vector<MonitoredMod> modsWithOutboxes(const TempDir& root, int count, const std::string& outbox) {
  std::vector<MonitoredMod> mods;
  for (int i = 0; i < count; ++i) {
    const std::string folder = root / ("mod" + std::to_string(i));
    writeText(folder + "/outbox.json", outbox);
    mods.push_back({"mod" + std::to_string(i), folder, folder});
  }
  return mods;
}

// The senders log every failed post; the figures are what matters here.
class QuietLog {
 public:
  QuietLog() : saved_(::dup(STDERR_FILENO)) {
    int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(devNull, STDERR_FILENO);
    ::close(devNull);
  }
  ~QuietLog() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

// Posts per second a relay answering every post with a redirect gets from `modCount`
// mods with one message each, over `seconds`.
double postsAgainstAFailingRelay(int modCount, int seconds, bool backoff) {
  Relay relay({"--test-fail-status", "302", "--test-endpoints", "send"});
  TempDir root;
  auto mods = modsWithOutboxes(root, modCount, R"([{"channel":"bench","n":1}])");
  BackoffPolicy policy;
  policy.enabled = backoff;
  QuietLog quiet;
  long before = relay.posts();
  auto start = Clock::now();
  {
    Senders senders(relay.url(), mods, policy);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(relay.posts() - before) / elapsed;
}

// Reads every event of the relay as a peer does, and checks the drain's order.
class DrainWatcher {
 public:
  explicit DrainWatcher(const std::string& relayUrl)
      : url_(relayUrl + "/trailmakers/corvane/receive.php"), thread_([this] { run(); }) {}
  ~DrainWatcher() {
    stop_ = true;
    thread_.join();
  }
  int received() const { return received_; }
  /// Pauses longer than `gap` between two arrivals: the windows the backlog waited for.
  int pausesLongerThan(std::chrono::milliseconds gap) const {
    std::lock_guard lock(mu_);
    int pauses = 0;
    for (size_t i = 1; i < arrivals_.size(); ++i) pauses += arrivals_[i] - arrivals_[i - 1] > gap;
    return pauses;
  }
  int outOfOrder() const { return outOfOrder_; }
  int repeated() const { return repeated_; }

 private:
  void run() {
    HttpClient client(2s);
    int64_t since = 0;
    int next = 0;
    std::set<int> seen;
    while (!stop_) {
      auto result = client.get(url_ + "?since=0&since_id=" + std::to_string(since), {{"X-Corvane-Client", "peer"}});
      if (!result.hasResponse()) continue;
      json::RecordReader reader(result.response().body);
      std::vector<std::string> events;
      reader.rawArray("events", events);
      reader.int64("last_event_id", since);
      if (!events.empty()) {
        std::lock_guard lock(mu_);
        arrivals_.push_back(Clock::now());
      }
      for (const auto& raw : events) {
        auto event = json::parse(raw);
        if (!event || !event->is_object() || !event->contains("drain_seq")) continue;
        const int seq = (*event)["drain_seq"].get<int>();
        if (!seen.insert(seq).second) {
          ++repeated_;
          continue;
        }
        if (seq != next) ++outOfOrder_;
        next = seq + 1;
        ++received_;
      }
    }
  }

  std::string url_;
  std::atomic<bool> stop_{false};
  std::atomic<int> received_{0};
  std::atomic<int> outOfOrder_{0};
  std::atomic<int> repeated_{0};
  mutable std::mutex mu_;
  std::vector<Clock::time_point> arrivals_;
  std::thread thread_;
};

struct Drain {
  double seconds = -1;  // -1: not drained within the limit
  std::map<int, long> posts;
  int windows = 0;  // pauses of more than half the retention between arrivals
};

// Seconds until a peer has all `messages` of one mod's backlog, against a relay with
// `relayArgs`.
Drain drainBacklog(const std::vector<std::string>& relayArgs, int messages, std::chrono::seconds limit,
                   std::chrono::milliseconds retention = std::chrono::minutes(10)) {
  Relay relay(relayArgs);
  TempDir root;
  std::vector<std::string> backlog;
  for (int n = 0; n < messages; ++n) backlog.push_back(R"({"channel":"bench","drain_seq":)" + std::to_string(n) + "}");
  auto mods = modsWithOutboxes(root, 1, json::encodeRawArray(backlog));
  DrainWatcher peer(relay.url());
  QuietLog quiet;
  Drain drain;
  auto start = Clock::now();
  {
    Senders senders(relay.url(), mods, BackoffPolicy{});
    if (waitUntil([&] { return peer.received() + peer.repeated() >= messages; }, limit, 10ms)) {
      drain.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    }
  }
  drain.posts = relay.postsByStatus();
  drain.windows = peer.pausesLongerThan(retention / 2);
  if (peer.received() != messages || peer.outOfOrder() != 0 || peer.repeated() != 0) {
    std::printf("backlog_drain_faults received=%d of %d, out_of_order=%d, repeated=%d\n", peer.received(), messages,
                peer.outOfOrder(), peer.repeated());
  }
  return drain;
}

void printPosts(const std::string& name, const Drain& drain) {
  auto count = [&](int status) {
    auto it = drain.posts.find(status);
    return it == drain.posts.end() ? 0L : it->second;
  };
  figure(name + "_posts_accepted", static_cast<double>(count(200)), "posts");
  figure(name + "_posts_refused_413", static_cast<double>(count(413)), "posts");
  figure(name + "_posts_refused_429", static_cast<double>(count(429)), "posts");
}

}  // namespace

int main(int argc, char** argv) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, killChildren);
  int seconds = 20;
  int retention = 10;
  int messages = 10000;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    if (name == "--seconds") seconds = std::atoi(argv[i + 1]);
    if (name == "--retention-seconds") retention = std::atoi(argv[i + 1]);
    if (name == "--messages") messages = std::atoi(argv[i + 1]);
  }

  figure("reference_tick_posts_per_second_per_mod", 40, "posts/s");
  for (int modCount : {1, 20}) {
    const std::string suffix = "_" + std::to_string(modCount) + (modCount == 1 ? "mod" : "mods");
    const double withBackoff = postsAgainstAFailingRelay(modCount, seconds, true);
    const double without = postsAgainstAFailingRelay(modCount, seconds, false);
    figure("failing_relay_posts_per_second" + suffix, withBackoff, "posts/s");
    figure("reference_failing_relay_posts_per_second_no_backoff" + suffix, without, "posts/s");
    ratio("failing_relay_posts_per_second" + suffix + "_vs_no_backoff", withBackoff, without);
    ratio("failing_relay_posts_per_second" + suffix + "_vs_tick", withBackoff, 40.0 * modCount);
  }

  const std::string n = std::to_string(messages);
  {
    // The share lifted: only the post rate (50 a second) and the payload limit hold.
    Drain lifted = drainBacklog({"--client-share-events", n, "--max-events", std::to_string(messages * 2)}, messages,
                                std::chrono::seconds(300));
    figure("backlog_drain_seconds_" + n + "_share_lifted", lifted.seconds, "s");
    printPosts("backlog_drain_" + n + "_share_lifted", lifted);
  }
  {
    // The default relay but for its retention: the share of 1 000 events comes back
    // only as they expire.
    const int floorWindows = (messages + 999) / 1000 - 1;
    Drain shared = drainBacklog({"--retention-seconds", std::to_string(retention)}, messages,
                                std::chrono::seconds(retention * (3 * floorWindows + 3) + 60),
                                std::chrono::seconds(retention));
    const std::string name = "backlog_drain_" + n + "_retention_" + std::to_string(retention) + "s";
    figure(name + "_seconds", shared.seconds, "s");
    printPosts(name, shared);
    // The windows waited for, and what each took beyond the retention (the sender's next
    // try after the share came back, at most its 5 s back-off).
    const double windows = std::max(shared.windows, 1);
    const double beyond = (shared.seconds - windows * retention) / windows;
    figure(name + "_windows_waited", windows, "windows");
    figure(name + "_seconds_per_window_beyond_retention", beyond, "s");
    figure("reference_backlog_drain_" + n + "_windows_floor", floorWindows, "windows");
    ratio(name + "_windows_vs_floor", windows, floorWindows);
    figure("backlog_drain_" + n + "_default_relay_minutes", windows * (600 + beyond) / 60, "min");
    figure("reference_backlog_drain_" + n + "_default_relay_floor_minutes", floorWindows * 600.0 / 60, "min");
  }
  return 0;
}
