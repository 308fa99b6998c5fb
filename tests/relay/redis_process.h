#pragma once
// A private redis-server for the relay's tests: started on a free loopback port with its
// data in a temp folder (append-only file on, so a restart keeps what was written),
// never the system's service. Ended by its pid when the object goes.
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "temp_dir.h"

namespace corvane::testing {

class RedisProcess {
 public:
  /// Starts the server; fails the current test when it does not answer PING within 10 s.
  RedisProcess();

  int port() const { return port_; }
  /// "redis://127.0.0.1:PORT"
  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }

  /// SIGKILL: no chance to write anything more (the append-only file has what was
  /// acknowledged).
  void kill();
  /// Starts it again on the same port with the same folder; waits until it answers.
  void restart();
  bool running() { return process_ && process_->running(); }

  /// Runs one command with a blocking hiredis connection; the reply as text (integers
  /// written out, arrays as their element count), or "ERR ..." for an error reply.
  std::string command(const std::vector<std::string>& args);

 private:
  void launch();

  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

/// A loopback TCP port nobody listened on a moment ago.
int freeLoopbackPort();

}  // namespace corvane::testing
