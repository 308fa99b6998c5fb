#include "app/exit_wait_linux.h"

#include <signal.h>

#include <atomic>

#include "lib/signal/self_pipe.h"
#include "lib/signal/signal_subscription.h"

namespace corvane {

namespace {

// One pipe carries both wake-ups: 's' from a signal handler, 'q' for a quit request.
// Made on first use and never destroyed, so a late request or signal always finds it.
SelfPipe& wakePipe() {
  static SelfPipe* pipe = new SelfPipe;
  return *pipe;
}

// What the handler writes to; a plain atomic pointer is async-signal-safe to read.
std::atomic<const SelfPipe*> signalWakePipe{nullptr};
std::atomic<bool> shutdownQueued{false};

void onExitSignal(int) {
  if (const SelfPipe* pipe = signalWakePipe.load()) pipe->notify('s');
}

}  // namespace

void requestShutdown() noexcept {
  if (shutdownQueued.exchange(true)) return;  // the slot is full
  wakePipe().notify('q');
}

void waitForExit() {
  const SelfPipe& pipe = wakePipe();
  signalWakePipe.store(&pipe);
  // Subscribed for the wait only: afterwards a second signal ends the process at once.
  SignalSubscription exitSignals({SIGINT, SIGTERM}, onExitSignal);
  if (pipe.waitForByte() == 'q') shutdownQueued.store(false);
}

}  // namespace corvane
