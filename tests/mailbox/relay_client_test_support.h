#pragma once
// Shared by the relay client, outbox sender and receiver tests: the real corvane-relay
// on loopback, a client that reads what reached it, a bare recording HTTP server for
// the exact shape of requests, and a capture of the log lines.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "common/run_flag.h"
#include "lib/curl/http_client.h"
#include "common/json.h"
#include "common/log.h"
#include "common/wait_group.h"
#include "daemon_install.h"
#include "wait.h"

namespace corvane::testing {

/// One relay loop (an outbox sender or the receiver) on its own thread, with the run
/// flag and wait group the main flow would give it. Its owner declares it before what
/// refers to the run flag, and stops it in its own destructor, before the rest goes.
class LoopThread {
 public:
  LoopThread() = default;
  ~LoopThread() { stop(); }
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  const RunFlag& running() const { return running_; }
  /// Runs `loop(group, running)` on the thread.
  template <typename Loop>
  void start(Loop loop) {
    group_.add();
    thread_ = std::thread([this, loop = std::move(loop)] { loop(group_, running_); });
  }
  /// Clears the run flag and waits for the loop to finish its current step.
  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }
  /// Clears the run flag; true when the loop marked itself done within `bound`.
  bool stoppedWithin(std::chrono::milliseconds bound) {
    running_ = false;
    return group_.waitFor(bound);
  }

 private:
  RunFlag running_{true};
  WaitGroup group_;
  std::thread thread_;
};

/// corvane-relay started on a free loopback port with `extraArgs`.
class LoopbackRelay {
 public:
  explicit LoopbackRelay(std::vector<std::string> extraArgs = {}) {
    ProcessOptions options;
    options.argv = {builtProgram("corvane-relay"), "--listen", "127.0.0.1:0"};
    options.argv.insert(options.argv.end(), extraArgs.begin(), extraArgs.end());
    process_ = std::make_unique<ChildProcess>(options);
    static const std::regex listening("corvane-relay: listening on (127\\.0\\.0\\.1:[0-9]+)");
    waitUntil(
        [&] {
          std::smatch match;
          std::string out = process_->output();
          if (!std::regex_search(out, match, listening)) return false;
          url_ = "http://" + match[1].str();
          return true;
        },
        std::chrono::seconds(20));
  }
  /// "http://127.0.0.1:PORT"; empty when the relay did not come up.
  const std::string& url() const { return url_; }
  std::string output() const { return process_->output(); }

 private:
  std::unique_ptr<ChildProcess> process_;
  std::string url_;
};

/// A second relay client that reads every event the relay holds, in order.
class RelayObserver {
 public:
  /// Each poll gives up after `pollTimeout` and polls again: short against a relay that
  /// holds polls long, longer than hold plus delay against a slow one.
  explicit RelayObserver(std::string relayUrl, std::chrono::milliseconds pollTimeout = std::chrono::milliseconds(250))
      : url_(std::move(relayUrl) + "/trailmakers/corvane/receive.php"), client_(pollTimeout) {}

  /// Polls until `enough(events so far)` holds or `deadline` passes; returns the events.
  template <typename Predicate>
  const std::vector<std::string>& collect(Predicate enough,
                                          std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (!enough(events_) && std::chrono::steady_clock::now() < end) {
      auto result = client_.get(url_ + "?since=0&since_id=" + std::to_string(lastId_),
                                {{"X-Corvane-Client", "test-observer"}});
      if (!result.hasResponse()) continue;
      json::RecordReader reader(result.response().body);
      std::vector<std::string> batch;
      int64_t last = 0;
      reader.rawArray("events", batch);
      reader.int64("last_event_id", last);
      if (reader.error()) continue;
      events_.insert(events_.end(), batch.begin(), batch.end());
      if (last > lastId_) lastId_ = last;
    }
    return events_;
  }
  /// Everything that arrives within `quiet` (for "nothing more was posted" checks).
  const std::vector<std::string>& settle(std::chrono::milliseconds quiet = std::chrono::milliseconds(300)) {
    return collect([](const auto&) { return false; }, quiet);
  }
  const std::vector<std::string>& events() const { return events_; }

 private:
  std::string url_;
  HttpClient client_;
  std::vector<std::string> events_;
  int64_t lastId_ = 0;
};

/// One request as a bare server saw it.
struct RecordedRequest {
  std::string requestLine;  ///< "POST /path HTTP/1.1"
  std::vector<std::string> headerLines;
  std::string body;

  bool hasHeader(const std::string& lowerName) const {
    for (const auto& line : headerLines) {
      std::string name = line.substr(0, line.find(':'));
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (name == lowerName) return true;
    }
    return false;
  }
  std::string header(const std::string& lowerName) const {
    for (const auto& line : headerLines) {
      std::string name = line.substr(0, line.find(':'));
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (name == lowerName) {
        std::string value = line.substr(line.find(':') + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        return value;
      }
    }
    return {};
  }
};

/// A bare HTTP/1.1 server on loopback that records each request and answers every one
/// with `rawResponse` (whole response text) after `delay`; never answers when
/// `rawResponse` is empty (the connection is held until the server goes). A scripted
/// server answers request n (from 0) with `script(n, request)` instead.
class RecordingServer {
 public:
  using Script = std::function<std::string(size_t index, const RecordedRequest& request)>;

  explicit RecordingServer(std::string rawResponse, std::chrono::milliseconds delay = std::chrono::milliseconds(0))
      : RecordingServer([rawResponse = std::move(rawResponse)](size_t, const RecordedRequest&) { return rawResponse; }, delay) {}
  explicit RecordingServer(Script script, std::chrono::milliseconds delay = std::chrono::milliseconds(0))
      : script_(std::move(script)), delay_(delay) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 64);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RecordingServer() {
    stop_ = true;
    thread_.join();
    for (int fd : held_) ::close(fd);
    ::close(listener_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  size_t requestCount() const {
    std::lock_guard lock(mu_);
    return requests_.size();
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      RecordedRequest request;
      size_t index = 0;
      if (readRequest(fd, request)) {
        std::lock_guard lock(mu_);
        index = requests_.size();
        requests_.push_back(request);
      }
      const std::string response = script_(index, request);
      if (response.empty()) {
        held_.push_back(fd);
        continue;
      }
      std::this_thread::sleep_for(delay_);
      ::send(fd, response.data(), response.size(), MSG_NOSIGNAL);
      ::shutdown(fd, SHUT_WR);
      ::close(fd);
    }
  }

  bool readRequest(int fd, RecordedRequest& request) {
    std::string data;
    char chunk[4096];
    size_t headerEnd = std::string::npos;
    auto readMore = [&] {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) return false;
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      data.append(chunk, static_cast<size_t>(n));
      return true;
    };
    while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
      if (!readMore()) return false;
    }
    size_t lineStart = 0;
    bool first = true;
    size_t contentLength = 0;
    while (lineStart < headerEnd) {
      size_t lineEnd = data.find("\r\n", lineStart);
      std::string line = data.substr(lineStart, lineEnd - lineStart);
      if (first) {
        request.requestLine = line;
        first = false;
      } else {
        request.headerLines.push_back(line);
      }
      lineStart = lineEnd + 2;
    }
    if (request.hasHeader("content-length")) contentLength = std::stoul(request.header("content-length"));
    while (data.size() < headerEnd + 4 + contentLength) {
      if (!readMore()) return false;
    }
    request.body = data.substr(headerEnd + 4, contentLength);
    return true;
  }

  Script script_;
  std::chrono::milliseconds delay_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<RecordedRequest> requests_;
  std::vector<int> held_;
};

/// "HTTP/1.1 <statusLine>" with `body`, closing the connection.
inline std::string httpResponse(const std::string& statusLine, const std::string& body,
                                const std::string& contentType = "application/json") {
  return "HTTP/1.1 " + statusLine + "\r\nContent-Type: " + contentType +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

/// Collects the log lines written while it exists (each line without its date and time).
class LogCapture {
 public:
  LogCapture() {
    setLogObserverForTesting([this](std::string_view line) {
      std::lock_guard lock(mu_);
      // "YYYY/MM/DD HH:MM:SS " is 20 characters.
      lines_.emplace_back(line.size() > 20 ? line.substr(20) : line);
    });
  }
  ~LogCapture() { setLogObserverForTesting(nullptr); }

  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  size_t count(const std::string& part) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& line : lines_) n += line.find(part) != std::string::npos;
    return n;
  }
  bool contains(const std::string& part) const { return count(part) > 0; }
  std::string text() const {
    std::string all;
    for (const auto& line : lines()) all += line;
    return all;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

/// The value of `key` in a raw event object, via a parse.
inline json::Value fieldOf(const std::string& rawEvent, const std::string& key) {
  auto parsed = json::parse(rawEvent);
  if (!parsed || !parsed->is_object() || !parsed->contains(key)) return {};
  return (*parsed)[key];
}

}  // namespace corvane::testing
