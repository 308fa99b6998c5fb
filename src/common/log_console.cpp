#include "common/log_console.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace corvane {

namespace {

// A process that ends by returning from main (corvane-relay, the test programs) gets
// what it logged last out first; the daemon flushes in closeLogFile before _Exit.
constexpr auto kExitFlushBound = std::chrono::milliseconds(1000);

struct ConsoleLine {
  int fd;
  std::string text;
};

// Blocks as long as the console does; only the writer thread calls it.
void writeWhole(int fd, const std::string& text) {
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {  // a console someone made non-blocking
        pollfd ready{fd, POLLOUT, 0};
        ::poll(&ready, 1, -1);
        continue;
      }
      return;  // closed pipe (EPIPE, SIGPIPE being ignored) or a bad descriptor: dropped
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
}

class ConsoleQueue {
 public:
  void post(int fd, std::string text) {
    std::lock_guard lock(mu_);
    startWriterLocked();
    if (queuedBytes_ + text.size() > kLogConsoleQueueBytes) return;  // the console is stalled
    queuedBytes_ += text.size();
    lines_.push_back({fd, std::move(text)});
    wake_.notify_one();
  }

  bool flush(std::chrono::milliseconds bound) {
    std::unique_lock lock(mu_);
    if (writerPid_ != ::getpid()) return lines_.empty();
    return drained_.wait_for(lock, bound, [this] { return lines_.empty() && !writing_; });
  }

 private:
  // Started on first use, and again in a forked child (threads do not survive fork).
  void startWriterLocked() {
    if (writerPid_ == ::getpid()) return;
    if (writerPid_ == 0) std::atexit(flushOnExit);  // handlers are inherited by a forked child
    writerPid_ = ::getpid();
    lines_.clear();
    queuedBytes_ = 0;
    writing_ = false;
    std::thread([this] { run(); }).detach();
  }

  static void flushOnExit();

  void run() {
    // A closed pipe answers EPIPE here even in a process that keeps SIGPIPE's default
    // effect: the signal stays blocked on this thread and never ends the process.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);

    std::unique_lock lock(mu_);
    while (true) {
      wake_.wait(lock, [this] { return !lines_.empty(); });
      ConsoleLine line = std::move(lines_.front());
      lines_.pop_front();
      writing_ = true;
      lock.unlock();
      writeWhole(line.fd, line.text);
      lock.lock();
      writing_ = false;
      queuedBytes_ -= line.text.size();
      if (lines_.empty()) drained_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::deque<ConsoleLine> lines_;
  size_t queuedBytes_ = 0;
  bool writing_ = false;
  pid_t writerPid_ = 0;
};

// Never destroyed: the detached writer thread may still wait on it while the
// process exits.
ConsoleQueue& consoleQueue() {
  static ConsoleQueue* queue = new ConsoleQueue;
  return *queue;
}

void ConsoleQueue::flushOnExit() { consoleQueue().flush(kExitFlushBound); }

}  // namespace

void postToConsole(int fd, std::string line) { consoleQueue().post(fd, std::move(line)); }

bool flushConsole(std::chrono::milliseconds bound) { return consoleQueue().flush(bound); }

bool consoleReadyFromSignal(int fd) noexcept {
  pollfd ready{fd, POLLOUT, 0};
  return ::poll(&ready, 1, 0) == 1 && (ready.revents & POLLOUT) && !(ready.revents & (POLLERR | POLLHUP));
}

void writeConsoleFromSignal(int fd, const char* text, size_t length) noexcept {
  while (length > 0 && consoleReadyFromSignal(fd)) {
    ssize_t n = ::write(fd, text, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text += n;
    length -= static_cast<size_t>(n);
  }
}

}  // namespace corvane
