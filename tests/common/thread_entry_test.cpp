// A thread's entry point: an exception that escapes its work is one log line, never
// the end of the process.
#include "common/thread_entry.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "../discovery/log_capture.h"

namespace corvane {
namespace {

TEST(RunGuardedTest, EscapingExceptionsBecomeOneLineOnTheirThread) {
  struct Case {
    const char* name;
    std::function<void()> body;
    bool returned;
    std::vector<std::string> lines;
  } cases[] = {
      {"returns", [] {}, true, {}},
      {"standard exception", [] { throw std::runtime_error("disk on fire"); }, false,
       {"Sender: Outbox sender for mod Alpha stopped: disk on fire"}},
      {"anything else", [] { throw 42; }, false, {"Sender: Outbox sender for mod Alpha stopped: unknown error"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    bool returned = !c.returned;
    // On a thread of its own, as in the daemon: an escaping exception would end the process.
    std::thread([&] { returned = runGuarded("Sender: Outbox sender for mod Alpha", c.body); }).join();
    EXPECT_EQ(returned, c.returned);
    EXPECT_EQ(log.messages(), c.lines);
  }
}

}  // namespace
}  // namespace corvane
