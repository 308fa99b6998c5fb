#include "app/exit_wait_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace corvane {

namespace {

// One pipe carries both wake-ups: a signal handler may only make async-signal-safe calls.
std::atomic<int> wakeReadFd{-1};
std::atomic<int> wakeWriteFd{-1};
std::once_flag wakePipeOnce;
std::atomic<bool> shutdownQueued{false};

void openWakePipe() {
  std::call_once(wakePipeOnce, [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    wakeReadFd.store(fds[0]);
    wakeWriteFd.store(fds[1]);
  });
}

void onExitSignal(int) {
  int saved = errno;
  char byte = 's';
  [[maybe_unused]] ssize_t ignored = ::write(wakeWriteFd.load(), &byte, 1);
  errno = saved;
}

}  // namespace

void requestShutdown() noexcept {
  openWakePipe();
  if (shutdownQueued.exchange(true)) return;  // the slot is full
  char byte = 'q';
  [[maybe_unused]] ssize_t ignored = ::write(wakeWriteFd.load(), &byte, 1);
}

void waitForExit() {
  openWakePipe();
  struct sigaction action {};
  action.sa_handler = onExitSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);

  while (true) {
    pollfd fd{wakeReadFd.load(), POLLIN, 0};
    if (::poll(&fd, 1, -1) < 0 && errno != EINTR) break;
    char byte = 0;
    if (::read(wakeReadFd.load(), &byte, 1) == 1) {
      if (byte == 'q') shutdownQueued.store(false);
      break;
    }
  }

  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  sigemptyset(&defaults.sa_mask);
  ::sigaction(SIGINT, &defaults, nullptr);
  ::sigaction(SIGTERM, &defaults, nullptr);
}

}  // namespace corvane
