// Measures the real corvane-relay: RSS and threads while it holds 1 000 and 10 000 long
// polls, the time from one POST until every held poll has its answer, short POSTs per
// second over kept-alive connections, RSS under a flood of 1 MB posts beside the store's
// byte budget, and a normal post's latency with 1 000 idle connections open beside the
// latency with none. With redis-server installed, the same relay on a private Redis:
// held polls and RSS per instance, the time from one post until each of 1 000 polls
// spread over two instances has its answer (p50, p99; beside 1 000 polls on one
// in-memory relay) and short posts per second, each beside its in-memory figure, with
// and without each client's post rate checked.
// Prints one "name value unit" line per figure.
//
//   relay_bench [--relay PATH] [--polls 1000,10000] [--post-seconds 3] [--post-connections 32]
//               [--flood-seconds 20] [--idle-connections 1000] [--redis-polls 10000]
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// With as_tuple, an awaited operation hands back its error code as the first element of a tuple
// instead of throwing, so each held poll, post loop or flood post can count its own failure and
// carry on.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Each figure is printed as "name value unit" with six significant digits, e.g.
// "held_polls_1000_relay_rss 52344 kB", and flushed at once so a reader of a pipe sees every line
// as soon as it is measured.
void figure(const std::string& name, double value, const char* unit) {
  std::printf("%s %.6g %s\n", name.c_str(), value, unit);
  std::fflush(stdout);
}

// The relay as a child process; its port comes from its "listening on" line.
struct Relay {
  // Set in the constructor: the forked child's pid, used for signals and /proc reads, and the port
  // the relay reports it bound.
  pid_t pid = -1;
  int port = 0;

  /// `args` replace the defaults after "--listen".
  explicit Relay(const std::string& program,
                 std::vector<std::string> args = {"--hold-seconds", "120", "--max-events", "10000"}) {
    // The child's stdout goes into this pipe; the parent reads it only until the startup line. The
    // child's stderr is left alone.
    int out[2];
    if (::pipe(out) != 0) std::exit(1);
    args.insert(args.begin(), {program, "--listen", "127.0.0.1:0"});
    // The child execs the relay. Exit status 127 marks an exec that failed; the parent then sees
    // the pipe close without the expected line.
    pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      std::vector<char*> argv;
      for (auto& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    // Skip whatever a wrapper (valgrind, heaptrack) prints before the relay's own line.
    std::string line;
    // Reads one byte at a time so that nothing after the matched line's newline is consumed from
    // the pipe.
    char c;
    // Lines are dropped until one starts with the relay's prefix. End of file stops the loop,
    // leaving a non-matching line that the check below treats as a failed start.
    while (line.rfind("corvane-relay: listening on", 0) != 0) {
      line.clear();
      bool more = true;
      while ((more = ::read(out[0], &c, 1) == 1) && c != '\n') line.push_back(c);
      if (!more) break;
    }
    ::close(out[0]);
    auto colon = line.rfind(':');
    if (line.rfind("corvane-relay: listening on", 0) != 0 || colon == std::string::npos) {
      std::fprintf(stderr, "relay_bench: relay did not start (%s)\n", line.c_str());
      std::exit(1);
    }
    // stoi reads the leading digits and ignores anything after them.
    port = std::stoi(line.substr(colon + 1));
  }
  // Ends the relay with SIGTERM and waits for it to exit so that no zombie is left behind; the
  // exit status is not examined.
  ~Relay() {
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }

  // Returns the number after `field` in /proc/<pid>/status, e.g. "VmRSS:   52344 kB" gives 52344
  // (stol skips the spaces and stops at " kB"). Returns -1 when the line is absent.
  long statusField(const char* field) const {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      // Matching is by prefix only, so `field` must include its colon to avoid matching a longer
      // key that starts the same way.
      if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
    }
    return -1;
  }
  /// CPU time the relay has used so far (user + system), in seconds.
  double cpuSeconds() const {
    // /proc/<pid>/stat holds one line of space-separated fields. The second field is the command
    // name in parentheses and may itself contain spaces.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Starting after the last ')' and its following space skips that name safely. The stream then
    // begins at field 3 (the state).
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    // Counting from 3, fields 14 and 15 are utime and stime in clock ticks. Their sum divided by
    // _SC_CLK_TCK gives seconds, e.g. 250 ticks at 100 Hz is 2.5 s.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14 || i == 15) ticks += std::stol(field);  // utime, stime
    }
    return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  // Resident memory in kB, or -1 when the line is missing.
  long rssKb() const { return statusField("VmRSS:"); }
  long threads() const { return statusField("Threads:"); }
  // Counts the relay's open descriptors. Each accepted connection adds one, which is how the
  // held-poll setup can tell that the relay has taken every connection.
  long openFiles() const {
    long n = 0;
    for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++n;
    return n;
  }
};

// Builds a complete keep-alive POST for `client`. The body is the form field json_payload, already
// percent-encoded, with `text` spliced in without escaping. Callers therefore pass only letters,
// digits and '-', and Content-Length is computed from the final body.
std::string sendRequest(const std::string& client, const std::string& text) {
  std::string body = "json_payload=%5B%7B%22channel%22%3A%22bench%22%2C%22text%22%3A%22" + text + "%22%7D%5D";
  return "POST /trailmakers/corvane/send.php HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Corvane-Client: " + client +
         "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// A receive request asking for events after `sinceId`. It has no "Connection: close", so under
// HTTP/1.1 the connection stays open after the answer.
std::string receiveRequest(const std::string& client, long long sinceId) {
  return "GET /trailmakers/corvane/receive.php?since=0&since_id=" + std::to_string(sinceId) +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Corvane-Client: " + client + "\r\n\r\n";
}

// One request on a fresh connection, answered in full (used for set-up).
awaitable<std::string> exchange(tcp::endpoint relay, std::string request) {
  // Any error throws here (plain use_awaitable). A failed set-up step therefore reaches the
  // co_spawn handler in main, which rethrows it and ends the run.
  tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect(relay, asio::use_awaitable);
  co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  co_await http::async_read(socket, buffer, response, asio::use_awaitable);
  co_return response.body();
}

// Pulls the number after `"last_event_id":` out of a receive answer. The key is 16 characters
// long, and stoll skips spaces and stops at the next comma. Returns 0 when the key is absent.
long long lastEventIdOf(const std::string& envelope) {
  auto at = envelope.find("\"last_event_id\":");
  return at == std::string::npos ? 0 : std::stoll(envelope.substr(at + 16));
}

// Shared by every poll coroutine. All of them run on one single-threaded io_context, so plain
// counters need no locking.
struct PollStats {
  size_t sent = 0;
  size_t answered = 0;
  size_t withEvent = 0;
  size_t failed = 0;
  Clock::time_point lastAnswer;
};

// One long poll on its own connection. It stays open until the relay answers or the connection
// fails.
awaitable<void> heldPoll(tcp::endpoint relay, std::string request, PollStats& stats) {
  tcp::socket socket(co_await asio::this_coro::executor);
  // A failed connect also counts as sent, so waits on `sent == count` still finish when some
  // connections are refused.
  auto [connectError] = co_await socket.async_connect(relay, kNoThrow);
  if (connectError) {
    ++stats.failed;
    ++stats.sent;
    co_return;
  }
  auto [writeError, written] = co_await asio::async_write(socket, asio::buffer(request), kNoThrow);
  // "sent" counts every attempt that got this far, whether the write succeeded or not; "failed" is
  // counted in addition.
  ++stats.sent;
  if (writeError) {
    ++stats.failed;
    co_return;
  }
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  auto [readError, read] = co_await http::async_read(socket, buffer, response, kNoThrow);
  if (readError) {
    ++stats.failed;
    co_return;
  }
  // lastAnswer is overwritten on each answer. Once all polls are done it holds the time of the
  // slowest one, which is what the wake-all figure needs.
  ++stats.answered;
  stats.lastAnswer = Clock::now();
  // Only the post whose text is "wake-all" carries that word. An answer without it came back for
  // some other reason.
  if (response.body().find("wake-all") != std::string::npos) ++stats.withEvent;
}

// Checks `condition` every 5 ms until it holds or `limit` has passed. It does not report which of
// the two happened; callers print whatever the counters show.
awaitable<void> waitFor(std::function<bool()> condition, std::chrono::seconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto end = Clock::now() + limit;
  while (!condition() && Clock::now() < end) {
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// Holds `count` polls on one relay and reports memory and threads. It then times one post waking
// all of them. `label` prefixes every figure name.
awaitable<void> measureHeldPolls(const Relay& relay, size_t count, std::string label = "") {
  auto executor = co_await asio::this_coro::executor;
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(relay.port));
  // Set-up: an event, so the polls can start right after it and wait for the next one.
  co_await exchange(endpoint, sendRequest("bench-setup", "setup"));
  // Asking from id 0 returns the newest id, here the setup event's. Polls that ask for events
  // after it find nothing new, so the relay holds them open.
  long long sinceId = lastEventIdOf(co_await exchange(endpoint, receiveRequest("bench-setup", 0)));
  long rssBefore = relay.rssKb();
  long filesBefore = relay.openFiles();

  PollStats stats;
  // After every 500th spawn, waits until all polls spawned so far have been sent before spawning
  // more. With count 1000, it pauses at i = 499 and i = 999.
  const size_t wave = 500;  // connects in waves: the listen queue is finite
  for (size_t i = 0; i < count; ++i) {
    asio::co_spawn(executor, heldPoll(endpoint, receiveRequest("poller-" + std::to_string(i), sinceId), stats),
                   asio::detached);
    // `stats.sent > i` means at least i + 1 polls have connected and written their requests (or
    // failed trying).
    if ((i + 1) % wave == 0) co_await waitFor([&] { return stats.sent > i; }, std::chrono::seconds(30));
  }
  co_await waitFor([&] { return stats.sent == count; }, std::chrono::seconds(30));
  // Written requests are not yet proof that the relay has accepted the connections; the descriptor
  // count rising by `count` is.
  co_await waitFor([&] { return relay.openFiles() >= filesBefore + static_cast<long>(count); }, std::chrono::seconds(30));
  // Let the relay read the last requests before looking at it.
  asio::steady_timer settle(executor, std::chrono::milliseconds(500));
  co_await settle.async_wait(asio::use_awaitable);

  std::string prefix = label + "held_polls_" + std::to_string(count) + "_";
  long rss = relay.rssKb();
  figure(prefix + "relay_rss", static_cast<double>(rss), "kB");
  // Growth per poll in bytes, e.g. 20 480 kB of growth over 10 000 polls gives 20 480 × 1024 / 10
  // 000 ≈ 2097 bytes.
  figure(prefix + "relay_rss_per_poll", static_cast<double>(rss - rssBefore) * 1024.0 / static_cast<double>(count),
         "bytes");
  figure(prefix + "relay_threads", static_cast<double>(relay.threads()), "threads");

  // CPU is read before the wake-up post so that the figure below covers only the wake-up.
  double cpuBefore = relay.cpuSeconds();
  auto start = Clock::now();
  co_await exchange(endpoint, sendRequest("bench-sender", "wake-all"));
  co_await waitFor([&] { return stats.answered + stats.failed == count; }, std::chrono::seconds(60));
  // Measured from just before the post to the last answer. This includes the set-up post's own
  // round trip.
  auto wakeMs = std::chrono::duration<double, std::milli>(stats.lastAnswer - start).count();
  figure(prefix + "wake_all_after_one_post", wakeMs, "ms");
  // The machine is shared: the relay's own CPU time tells its cost apart from waiting.
  figure(prefix + "wake_all_relay_cpu", (relay.cpuSeconds() - cpuBefore) * 1000.0, "ms");
  figure(prefix + "answered_with_the_event", static_cast<double>(stats.withEvent), "polls");
  if (stats.failed > 0) figure(prefix + "failed", static_cast<double>(stats.failed), "polls");
}

// One keep-alive connection posting back to back until `end`. It stops at the first write error,
// read error or non-200 status and counts that as one failure.
awaitable<void> postLoop(tcp::endpoint relay, Clock::time_point end, size_t& done, size_t& failed, int index) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [connectError] = co_await socket.async_connect(relay, kNoThrow);
  if (connectError) {
    ++failed;
    co_return;
  }
  // Nagle is turned off so that each small request leaves at once instead of waiting on the
  // previous reply's ACK.
  socket.set_option(tcp::no_delay(true));
  std::string request = sendRequest("poster-" + std::to_string(index), "short");
  // The buffer is kept across responses because a read can take in bytes belonging to the next
  // response.
  beast::flat_buffer buffer;
  while (Clock::now() < end) {
    auto [writeError, written] = co_await asio::async_write(socket, asio::buffer(request), kNoThrow);
    http::response<http::string_body> response;
    auto [readError, read] = co_await http::async_read(socket, buffer, response, kNoThrow);
    // A request in flight when `end` passes still completes and counts, so `done` can include
    // posts a little after the deadline.
    if (writeError || readError || response.result_int() != 200) {
      ++failed;
      co_return;
    }
    ++done;
  }
}

// `connections` post loops run for `seconds`. Reports posts per wall second and per relay CPU
// second, plus the relay's thread count.
awaitable<void> measureShortPosts(const Relay& relay, int connections, int seconds, std::string label = "") {
  auto executor = co_await asio::this_coro::executor;
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(relay.port));
  size_t done = 0, failed = 0;
  double cpuBefore = relay.cpuSeconds();
  auto start = Clock::now();
  auto end = start + std::chrono::seconds(seconds);
  int finished = 0;
  for (int i = 0; i < connections; ++i) {
    // The completion handler runs whether the loop returned or threw, so `finished` always reaches
    // `connections` once every loop has ended.
    asio::co_spawn(executor, postLoop(endpoint, end, done, failed, i), [&](std::exception_ptr) { ++finished; });
  }
  co_await waitFor([&] { return finished == connections; }, std::chrono::seconds(seconds + 30));
  // Elapsed time runs until the last loop finished, not just to `end`, so the rate covers every
  // post counted in `done`.
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  double cpu = relay.cpuSeconds() - cpuBefore;
  figure(label + "short_posts_per_second", static_cast<double>(done) / elapsed, "posts/s");
  // Skipped when the relay used no measurable CPU, which would otherwise divide by zero.
  if (cpu > 0) figure(label + "short_posts_per_relay_cpu_second", static_cast<double>(done) / cpu, "posts/s");
  figure(label + "short_posts_relay_threads", static_cast<double>(relay.threads()), "threads");
  if (failed > 0) figure(label + "short_posts_failed", static_cast<double>(failed), "posts");
}

// One post of `request` on a fresh connection; the status, or 0 when it failed.
awaitable<unsigned> postOnce(tcp::endpoint relay, const std::string& request) {
  // The socket is closed when the coroutine returns, so every post in the flood and latency tests
  // opens a new connection.
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [connectError] = co_await socket.async_connect(relay, kNoThrow);
  if (connectError) co_return 0;
  auto [writeError, written] = co_await asio::async_write(socket, asio::buffer(request), kNoThrow);
  if (writeError) co_return 0;
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  auto [readError, read] = co_await http::async_read(socket, buffer, response, kNoThrow);
  co_return readError ? 0 : response.result_int();
}

// accepted counts status 200, refused counts any other status, and failed counts connection, write
// or read errors (postOnce returned 0).
struct FloodStats {
  size_t accepted = 0;
  size_t refused = 0;
  size_t failed = 0;
};

// Posts 1 MB messages back to back until `end`, as one client or a new client each time.
awaitable<void> floodLoop(tcp::endpoint relay, Clock::time_point end, bool oneClient, int index, FloodStats& stats) {
  // The 1 000 000 'x' characters go in as the message text. The request string is rebuilt for each
  // post, so every post sends about 1 MB.
  const std::string megabyte(1000000, 'x');
  for (size_t n = 0; Clock::now() < end; ++n) {
    // One fixed id puts every post under the same client's limits. A fresh id per post, e.g.
    // "flooder-2-17", spreads them over many clients, leaving only store-wide bounds to hold
    // memory back.
    std::string client = oneClient ? "flooder" : "flooder-" + std::to_string(index) + "-" + std::to_string(n);
    unsigned status = co_await postOnce(relay, sendRequest(client, megabyte));
    if (status == 200) ++stats.accepted;
    else if (status == 0) ++stats.failed;
    else ++stats.refused;
  }
}

// Four flood loops post until `seconds` have passed. The relay's RSS is sampled every 100 ms to
// find its peak, which is then compared with the store's byte budget.
awaitable<void> measureFlood(const Relay& relay, bool oneClient, int seconds, double budgetKb) {
  auto executor = co_await asio::this_coro::executor;
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(relay.port));
  long rssBefore = relay.rssKb();
  FloodStats stats;
  auto end = Clock::now() + std::chrono::seconds(seconds);
  // All four loops share one FloodStats, which is safe because they run on the same single thread.
  const int connections = 4;
  int finished = 0;
  for (int i = 0; i < connections; ++i) {
    asio::co_spawn(executor, floodLoop(endpoint, end, oneClient, i, stats), [&](std::exception_ptr) { ++finished; });
  }
  long peak = rssBefore;
  asio::steady_timer sample(executor);
  // Sampling continues until every loop has ended, including any post still in flight at the
  // deadline.
  while (finished < connections) {
    peak = std::max(peak, relay.rssKb());
    sample.expires_after(std::chrono::milliseconds(100));
    co_await sample.async_wait(asio::use_awaitable);
  }
  std::string prefix = oneClient ? "flood_1mb_one_client_" : "flood_1mb_new_client_each_post_";
  figure(prefix + "seconds", seconds, "s");
  figure(prefix + "posts_accepted", static_cast<double>(stats.accepted), "posts");
  figure(prefix + "posts_refused", static_cast<double>(stats.refused), "posts");
  if (stats.failed > 0) figure(prefix + "posts_failed", static_cast<double>(stats.failed), "posts");
  figure(prefix + "relay_rss_before", static_cast<double>(rssBefore), "kB");
  figure(prefix + "relay_rss_peak", static_cast<double>(peak), "kB");
  figure(prefix + "store_budget", budgetKb, "kB");
  // Growth over the budget, e.g. RSS up 131 072 kB against a 262 144 kB budget gives 0.5.
  figure(prefix + "rss_growth_per_budget", static_cast<double>(peak - rssBefore) / budgetKb, "ratio");
}

// Sorted latencies of `count` posts, each on a fresh connection, from rotating clients.
awaitable<std::vector<double>> postLatencies(tcp::endpoint relay, int count, const std::string& tag) {
  // Posts one after another, never concurrently. Client ids rotate over 50 names (tag0 to tag49),
  // which spreads the posts over per-client limits.
  std::vector<double> ms;
  for (int i = 0; i < count; ++i) {
    auto start = Clock::now();
    unsigned status = co_await postOnce(relay, sendRequest(tag + std::to_string(i % 50), "normal"));
    // A failed post is recorded as -1. Sorting then places all failures at the front.
    if (status != 200) {
      ms.push_back(-1);
      continue;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  // Sorted order is what latencyFigures relies on: failures first, then successful latencies
  // ascending.
  std::sort(ms.begin(), ms.end());
  co_return ms;
}

// Prints median, p99 and the failure count for a sorted list from postLatencies.
void latencyFigures(const std::string& prefix, const std::vector<double>& ms) {
  // The -1 entries sit at the front after sorting, so skipping `failed` leading entries leaves
  // only successful posts.
  size_t failed = static_cast<size_t>(std::count(ms.begin(), ms.end(), -1.0));
  std::vector<double> ok(ms.begin() + static_cast<long>(failed), ms.end());
  if (!ok.empty()) {
    figure(prefix + "median", ok[ok.size() / 2], "ms");
    // p99 index = min(size - 1, size × 99 / 100). With 200 posts it is 198; with 50 it is 49, the
    // largest.
    figure(prefix + "p99", ok[std::min(ok.size() - 1, ok.size() * 99 / 100)], "ms");
  }
  figure(prefix + "failed", static_cast<double>(failed), "posts");
}

// Times 200 posts with no idle connections, then again with up to `idleCount` connections open
// that never send anything.
awaitable<void> measureLatencyWithIdle(const Relay& relay, int idleCount) {
  auto executor = co_await asio::this_coro::executor;
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(relay.port));
  const int posts = 200;
  // The quiet run happens first, before any idle socket exists.
  auto quiet = co_await postLatencies(endpoint, posts, "quiet-");
  std::vector<tcp::socket> idle;
  for (int i = 0; i < idleCount; ++i) {
    idle.emplace_back(executor);
    auto [error] = co_await idle.back().async_connect(endpoint, kNoThrow);
    // A connection that failed is dropped, so the figure names carry the number actually held
    // open.
    if (error) idle.pop_back();
  }
  asio::steady_timer settle(executor, std::chrono::milliseconds(500));
  co_await settle.async_wait(asio::use_awaitable);
  auto busy = co_await postLatencies(endpoint, posts, "busy-");
  std::string idlePrefix = "post_latency_with_" + std::to_string(idle.size()) + "_idle_connections_";
  latencyFigures("post_latency_with_no_idle_connections_", quiet);
  latencyFigures(idlePrefix, busy);
  // The ratio compares the middle entries of the two sorted lists. It is skipped when the quiet
  // median is not positive.
  if (!quiet.empty() && !busy.empty() && quiet[quiet.size() / 2] > 0) {
    figure(idlePrefix + "median_ratio", busy[busy.size() / 2] / quiet[quiet.size() / 2], "ratio");
  }
}

// A private redis-server on a free port with its own folder, ended with the object.
struct RedisServer {
  // pid of the forked redis-server, the port it was told to use, and its data folder.
  pid_t pid = -1;
  int port = 0;
  std::filesystem::path dir;

  RedisServer() {
    // The folder name carries this process's pid, so two benches running at the same time do not
    // share one.
    dir = std::filesystem::temp_directory_path() / ("relay-bench-redis-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    {
      // A free port: bind to 0, read it, let it go.
      asio::io_context probe;
      // Binding to port 0 makes the kernel pick a free port. The acceptor closes at the end of the
      // block, leaving that port for redis-server.
      tcp::acceptor acceptor(probe, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      port = acceptor.local_endpoint().port();
    }
    // In redis-server's configuration, an empty --save turns off snapshots, appendonly keeps an
    // append-only file in `dir`, and an empty --logfile sends logging to stdout.
    std::vector<std::string> args{"redis-server", "--port", std::to_string(port), "--bind", "127.0.0.1",
                                  "--dir", dir.string(), "--save", "", "--appendonly", "yes", "--logfile", "",
                                  "--loglevel", "warning"};
    pid = ::fork();
    if (pid == 0) {
      std::vector<char*> argv;
      for (auto& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      ::execvp("redis-server", argv.data());
      ::_exit(127);
    }
    asio::io_context context;
    // Tries to connect every 10 ms, up to 500 times (about 5 s). The first successful connect ends
    // the constructor.
    for (int i = 0; i < 500; ++i) {
      tcp::socket socket(context);
      beast::error_code ec;
      socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
      if (!ec) return;
      ::usleep(10000);
    }
    std::fprintf(stderr, "relay_bench: redis-server did not start\n");
    std::exit(1);
  }
  // Stops and reaps redis-server, then deletes its folder together with any append-only file it
  // wrote.
  ~RedisServer() {
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::filesystem::remove_all(dir);
  }
  // The address handed to each relay through "--redis".
  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port); }
};

// Poll counters plus the time each poll finished, in order of completion.
struct TimedPolls {
  PollStats stats;
  std::vector<Clock::time_point> answeredAt;
};

// Wraps heldPoll so the end of each poll is timed as well.
awaitable<void> timedPoll(tcp::endpoint relay, std::string request, TimedPolls& polls) {
  co_await heldPoll(relay, std::move(request), polls.stats);
  // Recorded however the poll ended, so answeredAt reaches `count` only once every poll is
  // finished, failures included.
  polls.answeredAt.push_back(Clock::now());
}

// `count` polls spread over `relays` in turn, all held; then one post to the first and
// the time until each poll has its answer.
awaitable<void> measureWakeSpread(std::vector<const Relay*> relays, size_t count, std::string label) {
  // Holds `count` polls spread over one or more relays, then times how long one post to the first
  // relay takes to answer each of them.
  auto executor = co_await asio::this_coro::executor;
  auto endpointOf = [](const Relay* relay) {
    return tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(relay->port));
  };
  co_await exchange(endpointOf(relays[0]), sendRequest("bench-setup", "setup"));
  long long sinceId = lastEventIdOf(co_await exchange(endpointOf(relays[0]), receiveRequest("bench-setup", 0)));
  TimedPolls polls;
  // Round-robin over `relays`: with two relays, even i goes to the first and odd i to the second.
  for (size_t i = 0; i < count; ++i) {
    asio::co_spawn(executor,
                   timedPoll(endpointOf(relays[i % relays.size()]),
                             receiveRequest("spread-" + std::to_string(i), sinceId), polls),
                   asio::detached);
  }
  // Waits until every poll's request is out, then waits one more second so the relays have read
  // them all.
  co_await waitFor([&] { return polls.stats.sent == count; }, std::chrono::seconds(30));
  asio::steady_timer settle(executor, std::chrono::milliseconds(1000));
  co_await settle.async_wait(asio::use_awaitable);
  auto start = Clock::now();
  co_await exchange(endpointOf(relays[0]), sendRequest("bench-sender", "wake-all"));
  // On timeout the figures below cover only the polls answered by then.
  co_await waitFor([&] { return polls.answeredAt.size() == count; }, std::chrono::seconds(60));
  std::vector<double> ms;
  for (auto at : polls.answeredAt) ms.push_back(std::chrono::duration<double, std::milli>(at - start).count());
  std::sort(ms.begin(), ms.end());
  // The name carries poll and relay counts, e.g. "redis_wake_1000_polls_over_2_".
  std::string prefix = label + "wake_" + std::to_string(count) + "_polls_over_" + std::to_string(relays.size()) + "_";
  if (!ms.empty()) {
    figure(prefix + "p50", ms[ms.size() / 2], "ms");
    figure(prefix + "p99", ms[std::min(ms.size() - 1, ms.size() * 99 / 100)], "ms");
  }
  figure(prefix + "answered_with_the_event", static_cast<double>(polls.stats.withEvent), "polls");
  if (polls.stats.failed > 0) figure(prefix + "failed", static_cast<double>(polls.stats.failed), "polls");
}

// Splits a comma list, e.g. "1000,10000" gives {1000, 10000}. stoul throws on an empty or
// non-numeric part.
std::vector<size_t> parseCounts(const std::string& text) {
  std::vector<size_t> counts;
  std::stringstream stream(text);
  std::string part;
  while (std::getline(stream, part, ',')) counts.push_back(std::stoul(part));
  return counts;
}

}  // namespace

// Runs each measurement on freshly started relays, one after another, in the order of the flags
// below.
int main(int argc, char** argv) {
  std::string program = CORVANE_RELAY_PROGRAM;
  std::vector<size_t> pollCounts = {1000, 10000};
  int postSeconds = 3;
  int postConnections = 32;
  int floodSeconds = 20;
  int idleConnections = 1000;
  size_t redisPolls = 10000;
  // Flags are read in name/value pairs. Unknown names are ignored, and so is a lone trailing name.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    if (name == "--relay") program = argv[i + 1];
    else if (name == "--polls") pollCounts = parseCounts(argv[i + 1]);
    else if (name == "--post-seconds") postSeconds = std::stoi(argv[i + 1]);
    else if (name == "--post-connections") postConnections = std::stoi(argv[i + 1]);
    else if (name == "--flood-seconds") floodSeconds = std::stoi(argv[i + 1]);
    else if (name == "--idle-connections") idleConnections = std::stoi(argv[i + 1]);
    else if (name == "--redis-polls") redisPolls = std::stoul(argv[i + 1]);
  }
  // The soft descriptor limit is raised to the hard one because this process keeps one socket per
  // held poll, e.g. 10 000. SIGPIPE is ignored below so a write to a closed socket returns an
  // error instead of killing the bench.
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  ::signal(SIGPIPE, SIG_IGN);

  // A fresh relay for each poll count, so each figure stands on its own.
  for (size_t count : pollCounts) {
    // A fresh relay per size, so each figure stands on its own.
    Relay relay(program);
    // A single-threaded context, so the coroutines' shared counters never race.
    asio::io_context context(1);
    // Rethrowing from the completion handler makes a failure escape context.run() and end the
    // program.
    asio::co_spawn(context, measureHeldPolls(relay, count), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    context.run();
  }
  // Runs one measurement to completion on its own context. The relay it uses stays alive in the
  // caller's scope until the measurement returns.
  auto run = [](const std::function<awaitable<void>()>& measure) {
    asio::io_context context(1);
    asio::co_spawn(context, measure(), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    context.run();
  };
  // Skipped when --post-seconds is 0, along with the Redis post figures further down.
  if (postSeconds > 0) {
    // Throughput of the serving path itself: the per-client bounds are lifted.
    Relay relay(program, {"--hold-seconds", "120", "--max-events", "10000", "--client-posts-per-second", "0",
                          "--client-share-events", "10000"});
    run([&] { return measureShortPosts(relay, postConnections, postSeconds); });
  }
  if (floodSeconds > 0) {
    // The default store budget (256 MiB); a fresh relay for each kind of flood.
    const double budgetKb = 256.0 * 1024;
    // Empty args leave the relay on its own defaults, unlike the hold and event settings used
    // elsewhere.
    for (bool oneClient : {true, false}) {
      // Each Relay is destroyed at the end of its loop pass, so the two kinds of flood never share
      // a relay's memory.
      Relay relay(program, {});
      run([&] { return measureFlood(relay, oneClient, floodSeconds, budgetKb); });
    }
  }
  if (idleConnections > 0) {
    Relay relay(program, {});
    run([&] { return measureLatencyWithIdle(relay, idleConnections); });
  }
  // The Redis part runs only when --redis-polls is positive and /usr/bin/redis-server is
  // executable.
  if (redisPolls > 0 && ::access("/usr/bin/redis-server", X_OK) == 0) {
    const std::vector<std::string> held{"--hold-seconds", "120", "--max-events", "10000"};
    // Returns `args` with "--redis <url>" added, pointing a relay at the given server.
    auto onRedis = [&](const RedisServer& redis, std::vector<std::string> args) {
      args.insert(args.end(), {"--redis", redis.url()});
      return args;
    };
    {
      RedisServer redis;
      // Declared after `redis`, so it is destroyed first and the relay stops before its Redis
      // server does.
      Relay relay(program, onRedis(redis, held));
      run([&] { return measureHeldPolls(relay, redisPolls, "redis_"); });
    }
    {
      // The same wake-up, in memory on one relay and through Redis over two.
      Relay memory(program, held);
      // The in-memory baseline: 1000 polls on one relay, to stand beside the two-relay Redis
      // figure.
      run([&] { return measureWakeSpread({&memory}, 1000, "memory_"); });
      RedisServer redis;
      Relay a(program, onRedis(redis, held));
      Relay b(program, onRedis(redis, held));
      // Both relays use one Redis server. The post goes to `a` while half the polls wait on `b`.
      run([&] { return measureWakeSpread({&a, &b}, 1000, "redis_"); });
    }
    if (postSeconds > 0) {
      const std::vector<std::string> unbounded{"--hold-seconds", "120", "--max-events", "10000",
                                               "--client-posts-per-second", "0", "--client-share-events", "10000"};
      Relay memory(program, unbounded);
      run([&] { return measureShortPosts(memory, postConnections, postSeconds, "memory_"); });
      {
        RedisServer redis;
        Relay relay(program, onRedis(redis, unbounded));
        run([&] { return measureShortPosts(relay, postConnections, postSeconds, "redis_"); });
      }
      // The same with each client's post rate checked (a rate no poster reaches): the
      // price of the check beside the unlimited figures.
      std::vector<std::string> rated = unbounded;
      *std::next(std::find(rated.begin(), rated.end(), "--client-posts-per-second")) = "1000000";
      // The value after "--client-posts-per-second" was replaced with 1000000 in `rated`, so each
      // client's rate is checked but never reached.
      Relay memoryRated(program, rated);
      run([&] { return measureShortPosts(memoryRated, postConnections, postSeconds, "memory_rate_checked_"); });
      // A new Redis server for the rated run. The one from the unlimited run was destroyed when
      // its block ended.
      RedisServer redis;
      Relay relay(program, onRedis(redis, rated));
      run([&] { return measureShortPosts(relay, postConnections, postSeconds, "redis_rate_checked_"); });
    }
  }
  return 0;
}
