// The daemon's idle CPU with its control page open, beside the same daemon without it,
// measured side by side over one window: three real daemons (20 mods each, one real
// corvane-relay), the first with no page, the second polled with GET /api/state every
// 2 s exactly as the page polls, the third with the real page open in Debian's chromium
// (when installed). Prints one "name value unit" line per figure and a "..._ratio" line
// against the goal (0.5 % of one core, everything included).
//
//   ui_idle_cpu_bench [--seconds 30] [--mods 20]
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench_daemon.h"
#include "bench_figures.h"
#include "child_process.h"
#include "lib/curl/http_client.h"
#include "daemon_install.h"
#include "relay_process.h"
#include "temp_dir.h"
#include "wait.h"

namespace {

using corvane::bench::children;
using corvane::bench::cpuSeconds;
using corvane::bench::figure;
using corvane::bench::installWithMods;
using corvane::bench::killChildren;
using corvane::bench::ratio;
using namespace corvane;
using namespace corvane::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double kGoalPercent = 0.5;
constexpr auto kPagePollInterval = 2s;
const char* const kChromium = "/usr/bin/chromium";


[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  killChildren(SIGTERM);
  std::exit(1);
}

// One player's machine: a fake install with `mods` mods and the daemon beside it, its
// browser launcher a no-op.
struct Machine {
  Machine(const std::string& relayUrl, int mods) {
    install = installWithMods(root.path() + "/game", mods);
    writeText(bin / "xdg-open", "#!/bin/sh\nexit 0\n");
    ::chmod((bin / "xdg-open").c_str(), 0755);
    daemon.setRelayUrl(relayUrl);
    process = daemon.start(install.home, {{"PATH", bin.path() + ":/usr/bin:/bin"}});
    children.push_back(process->pid());
  }

  // The page's address once it answers.
  void waitUp(int mods) {
    static const std::regex line(R"(UI: Local control panel available at (http://127\.0\.0\.1:\d+)\n)");
    HttpClient client(5s);
    const bool up = waitUntil([&] {
      std::smatch found;
      std::string output = process->output();
      if (output.find("Config loaded. Monitoring " + std::to_string(mods)) == std::string::npos) return false;
      if (!std::regex_search(output, found, line)) return false;
      auto answer = client.get(std::string(found[1]) + "/api/state");
      if (!answer.hasResponse() || answer.response().statusCode != 200) return false;
      url = found[1];
      return true;
    }, 60s, 50ms);
    if (!up) fail("a daemon did not come up:\n" + process->output());
  }

  TempDir root;
  TempDir bin;
  FakeInstall install;
  DaemonInstall daemon;
  std::unique_ptr<ChildProcess> process;
  std::string url;
};

// GET /api/state every 2 s on one kept-alive connection, with what the page's fetch
// sends (no Origin on a same-origin GET), until stopped.
class PagePoller {
 public:
  explicit PagePoller(std::string url) : url_(std::move(url)), thread_([this] { run(); }) {}
  ~PagePoller() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  int polls() const { return polls_; }
  int failures() const { return failures_; }

 private:
  void run() {
    HttpClient client(10s);
    const HttpHeaders headers{{"Accept", "*/*"}, {"Cache-Control", "no-cache"}, {"Pragma", "no-cache"}};
    auto next = Clock::now();
    std::unique_lock lock(mu_);
    while (!stop_) {
      lock.unlock();
      auto answer = client.get(url_ + "/api/state", headers);
      ++polls_;
      if (!answer.hasResponse() || answer.response().statusCode != 200) ++failures_;
      lock.lock();
      next += kPagePollInterval;
      wake_.wait_until(lock, next, [this] { return stop_; });
    }
  }

  std::string url_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::atomic<int> polls_{0};
  std::atomic<int> failures_{0};
  std::thread thread_;
};

// The real page in headless chromium under a fresh profile and home.
struct ChromiumPage {
  explicit ChromiumPage(const std::string& url) {
    ProcessOptions options;
    options.argv = {kChromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                    "--disable-background-networking", "--disable-component-update", "--disable-sync",
                    "--user-data-dir=" + (home / "profile"), url};
    options.env["HOME"] = home.path();
    process = std::make_unique<ChildProcess>(options);
    children.push_back(process->pid());
  }
  ~ChromiumPage() {
    process->signal(SIGTERM);
    if (!process->waitExit(10s)) process->signal(SIGKILL);
  }

  TempDir home;
  std::unique_ptr<ChildProcess> process;
};

double percentOfOneCore(double cpu, double wallSeconds) { return 100.0 * cpu / wallSeconds; }


}  // namespace

int main(int argc, char** argv) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, killChildren);
  int seconds = 30;
  int mods = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    if (name == "--seconds") seconds = std::atoi(argv[i + 1]);
    if (name == "--mods") mods = std::atoi(argv[i + 1]);
  }
  const std::string suffix = "_" + std::to_string(mods) + "mods";
  figure("goal_daemon_cpu_with_page_open", kGoalPercent, "%_of_one_core");

  RelayProcess relay;
  if (relay.port() == 0) fail("corvane-relay did not start");
  children.push_back(relay.process().pid());
  Machine noPage(relay.baseUrl(), mods);
  Machine polled(relay.baseUrl(), mods);
  const bool withChromium = ::access(kChromium, X_OK) == 0;
  std::unique_ptr<Machine> inChromium;
  if (withChromium) inChromium = std::make_unique<Machine>(relay.baseUrl(), mods);
  noPage.waitUp(mods);
  polled.waitUp(mods);
  if (inChromium) inChromium->waitUp(mods);

  PagePoller poller(polled.url);
  std::unique_ptr<ChromiumPage> page;
  if (inChromium) page = std::make_unique<ChromiumPage>(inChromium->url);
  // Start-up work (the mod scan, the hosted session, the page's first load) settles.
  std::this_thread::sleep_for(10s);

  std::vector<Machine*> machines{&noPage, &polled};
  if (inChromium) machines.push_back(inChromium.get());
  std::vector<double> before;
  for (Machine* machine : machines) before.push_back(cpuSeconds(machine->process->pid()));
  const int pollsBefore = poller.polls();
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> percent;
  for (size_t i = 0; i < machines.size(); ++i) {
    percent.push_back(percentOfOneCore(cpuSeconds(machines[i]->process->pid()) - before[i], wall));
  }
  const int polls = poller.polls() - pollsBefore;

  figure("daemon_idle_cpu_no_page" + suffix, percent[0], "%_of_one_core");
  figure("daemon_cpu_page_polled" + suffix, percent[1], "%_of_one_core");
  figure("page_polls_in_window", polls, "requests");
  figure("page_poll_failures", poller.failures(), "requests");
  figure("page_poll_cost" + suffix, percent[1] - percent[0], "%_of_one_core");
  ratio("daemon_cpu_page_polled" + suffix + "_vs_goal", percent[1], kGoalPercent);
  ratio("daemon_cpu_page_polled" + suffix + "_vs_no_page", percent[1], percent[0]);
  if (inChromium) {
    const bool pageStayed = page->process->running();
    figure("daemon_cpu_chromium_page" + suffix, percent[2], "%_of_one_core");
    figure("chromium_page_open_whole_window", pageStayed ? 1 : 0, "bool");
    ratio("daemon_cpu_chromium_page" + suffix + "_vs_goal", percent[2], kGoalPercent);
    ratio("daemon_cpu_chromium_page" + suffix + "_vs_no_page", percent[2], percent[0]);
  } else {
    std::printf("daemon_cpu_chromium_page%s skipped: %s is missing\n", suffix.c_str(), kChromium);
  }
  figure("window", wall, "s");

  page.reset();
  for (Machine* machine : machines) machine->process->signal(SIGTERM);
  for (Machine* machine : machines) machine->process->waitExit(15s);
  return 0;
}
