// The relay as operators run it: its command line, its start-up line and limits, and
// its clean stop on SIGINT and SIGTERM.
#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>

#include "daemon_install.h"
#include "relay_http.h"
#include "relay_process.h"
#include "wait.h"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

// Holds the exit status, empty when waitExit gives none within 10 s, together with everything the
// relay wrote.
struct Finished {
  std::optional<int> status;
  std::string output;
};

// Unlike RelayProcess, this adds no --listen option, so the arguments are passed exactly as given
// and the relay is run to exit.
Finished runRelay(std::vector<std::string> args) {
  ProcessOptions options;
  options.argv = {builtProgram("corvane-relay")};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  ChildProcess process(options);
  Finished run;
  run.status = process.waitExit(10s);
  run.output = process.output();
  return run;
}

TEST(RelayCommandLine, HelpNamesEveryOption) {
  Finished run = runRelay({"--help"});
  EXPECT_EQ(run.status, 0);
  for (const char* option : {"--listen", "--hold-seconds", "--retention-seconds", "--max-events", "--max-batch",
                             "--max-payload-bytes", "--test-delay-ms", "--test-fail-status", "--test-fail-body",
                             "--test-html-error", "--test-fail-keep-answer", "--test-fail-count", "--test-endpoints"}) {
    EXPECT_NE(run.output.find(option), std::string::npos) << option;
  }
}

TEST(RelayCommandLine, BadOptionsStopItWithAReason) {
  Finished run = runRelay({"--max-batch", "zero"});
  // A bad option ends the relay with exit status 2. A port it cannot listen on ends it with 1, as
  // the next test shows.
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.output.find("--max-batch wants a positive whole number"), std::string::npos) << run.output;
}

TEST(RelayCommandLine, ABusyPortIsReported) {
  // The first relay holds a port, and the second is told to listen on that same port.
  RelayProcess first;
  Finished run = runRelay({"--listen", "127.0.0.1:" + std::to_string(first.port())});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.output.find("cannot listen on 127.0.0.1:" + std::to_string(first.port())), std::string::npos)
      << run.output;
}

TEST(RelayStart, PrintsOneListeningLineAndRaisesItsFileLimit) {
  RelayProcess relay;
  // Besides the start-up log line with its options (written by the log's own writer,
  // so it may come a moment later), one listening line and nothing else.
  std::string output;
  ASSERT_TRUE(waitUntil([&] {
    output = relay.process().output();
    return output.find("corvane-relay: starting ") != std::string::npos;
  }));
  // Matches the whole start-up line, including any log prefix before "corvane-relay". Once it is
  // removed, the remaining output must be exactly one listening line.
  const std::regex startup("[^\n]*corvane-relay: starting [^\n]*\n");
  EXPECT_EQ(std::distance(std::sregex_iterator(output.begin(), output.end(), startup), std::sregex_iterator()), 1)
      << output;
  std::string listening = std::regex_replace(output, startup, "");
  EXPECT_TRUE(std::regex_match(listening, std::regex("corvane-relay: listening on 127\\.0\\.0\\.1:[0-9]+\n")))
      << output;
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  // Reads the child's limits from Linux /proc. The "Max open files" row lists the soft limit, then
  // the hard limit.
  std::ifstream limits("/proc/" + std::to_string(relay.process().pid()) + "/limits");
  std::string line;
  std::string openFiles;
  while (std::getline(limits, line)) {
    if (line.rfind("Max open files", 0) == 0) openFiles = line;
  }
  std::smatch match;
  ASSERT_TRUE(std::regex_search(openFiles, match, std::regex("([0-9]+|unlimited) +([0-9]+|unlimited)"))) << openFiles;
  // match[1] is the soft limit and match[2] the hard limit; "unlimited" is accepted in either
  // place.
  EXPECT_EQ(match[1], match[2]) << openFiles;  // soft raised to hard
}

class RelaySignals : public ::testing::TestWithParam<int> {};

TEST_P(RelaySignals, StopCleanlyWithPollsHeld) {
  RelayProcess relay({"--hold-seconds", "25"});
  // The cursor is far past any id the relay has handed out, so the poll stays held until the
  // signal arrives.
  PendingPoll held(relay.baseUrl(), "bob", 0, 999999999999999999);
  EXPECT_FALSE(held.waitDone(200ms));
  relay.process().signal(GetParam());
  // Exit status 0 after the signal shows the relay stopped cleanly even with a poll still open.
  EXPECT_EQ(relay.process().waitExit(10s), 0) << relay.process().output();
  EXPECT_TRUE(held.waitDone(10s));  // the connection is closed, not left hanging
}

// The name generator gives each instance a readable suffix, Term or Int, in place of the signal
// number.
INSTANTIATE_TEST_SUITE_P(Signals, RelaySignals, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return info.param == SIGTERM ? "Term" : "Int"; });

}  // namespace
}  // namespace corvane::testing
