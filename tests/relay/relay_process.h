#pragma once
// The real corvane-relay for contract tests: started on a free loopback port, the port
// read from its "listening on" line.
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"

namespace corvane::testing {

class RelayProcess {
 public:
  /// Starts the built relay with "--listen 127.0.0.1:0" and `extraArgs`; fails the
  /// current test when it does not report its port within 10 s. A non-zero
  /// `openFileLimit` starts it with that soft and hard limit on open files.
  explicit RelayProcess(std::vector<std::string> extraArgs = {}, int openFileLimit = 0);

  int port() const { return port_; }
  /// "http://127.0.0.1:PORT"
  std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }
  ChildProcess& process() { return *process_; }

 private:
  std::unique_ptr<ChildProcess> process_;
  int port_ = 0;
};

}  // namespace corvane::testing
