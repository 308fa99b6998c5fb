// Waiting for the end of the run: quit requests and termination signals.
#include "app/exit_wait_linux.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace corvane {
namespace {

using namespace std::chrono_literals;

bool handlerIsDefault(int sig) {
  struct sigaction current {};
  ::sigaction(sig, nullptr, &current);
  return current.sa_handler == SIG_DFL;
}

TEST(ExitWaitTest, QuitRequestsShareOneSlot) {
  requestShutdown();
  requestShutdown();  // dropped: the slot is already full
  waitForExit();      // returns at once

  auto second = std::async(std::launch::async, [] { waitForExit(); });
  EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout) << "the second request must have been dropped";
  requestShutdown();
  EXPECT_EQ(second.wait_for(10s), std::future_status::ready);
}

TEST(ExitWaitTest, SignalEndsTheWaitAndRestoresTheDefault) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    std::atomic<bool> waiting{false};
    auto wait = std::async(std::launch::async, [&] {
      waiting = true;
      waitForExit();
    });
    // Keep signalling until the waiter has subscribed and returned.
    while (wait.wait_for(20ms) != std::future_status::ready) {
      if (waiting && !handlerIsDefault(sig)) ::kill(::getpid(), sig);
    }
    EXPECT_TRUE(handlerIsDefault(sig));
  }
}

}  // namespace
}  // namespace corvane
