/*
 * Starts the built relay as a child process, behind prlimit when an open-file limit is requested.
 * It then waits up to 10 s for the listening line and reads the port from it. If the port never
 * appears, a test failure is recorded and the output is shown.
 */
#include "relay_process.h"

#include <gtest/gtest.h>

#include <regex>

#include "daemon_install.h"
#include "wait.h"

namespace corvane::testing {

RelayProcess::RelayProcess(std::vector<std::string> extraArgs, int openFileLimit) {
  ProcessOptions options;
  if (openFileLimit > 0) {
    // util-linux's prlimit sets the limit and then runs the relay in its place.
    std::string limit = std::to_string(openFileLimit);
    options.argv = {"prlimit", "--nofile=" + limit + ":" + limit, "--"};
  }
  options.argv.insert(options.argv.end(), {builtProgram("corvane-relay"), "--listen", "127.0.0.1:0"});
  options.argv.insert(options.argv.end(), extraArgs.begin(), extraArgs.end());
  process_ = std::make_unique<ChildProcess>(options);
  static const std::regex listening("corvane-relay: listening on 127\\.0\\.0\\.1:([0-9]+)\n");
  bool started = waitUntil(
      [&] {
        std::smatch match;
        std::string output = process_->output();
        // If the child has exited, the wait ends early and port_ stays 0.
        if (!std::regex_search(output, match, listening)) return !process_->running();
        port_ = std::stoi(match[1]);
        return true;
      },
      std::chrono::seconds(10));
  if (!started || port_ == 0) ADD_FAILURE() << "corvane-relay did not start: " << process_->output();
}

}  // namespace corvane::testing
