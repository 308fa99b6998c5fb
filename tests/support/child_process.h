#pragma once
// A real child process for black-box tests: output captured to a file, signals,
// bounded waits; killed and reaped when the object goes.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvane::testing {

struct ProcessOptions {
  std::vector<std::string> argv;             ///< argv[0] is looked up on PATH when it has no '/'
  std::map<std::string, std::string> env;    ///< added to (or replacing in) this process's environment
  std::vector<std::string> unsetEnv;         ///< removed from the environment
  std::string workingDir;                    ///< empty: inherit
  std::string outputPath;                    ///< stdout and stderr go here (empty: a temp file)
};

class ChildProcess {
 public:
  explicit ChildProcess(ProcessOptions options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) const;
  /// Exit status (WEXITSTATUS) once it ended within `timeout`; -1000-signal when killed
  /// by a signal; nullopt while still running.
  std::optional<int> waitExit(std::chrono::milliseconds timeout);
  bool running();
  /// What the child wrote so far to stdout and stderr.
  std::string output() const;
  const std::string& outputPath() const { return outputPath_; }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string outputPath_;
  bool ownsOutput_ = false;
};

/// Whether process `pid` has handlers for SIGINT and SIGTERM (SigCgt in
/// /proc/PID/status): the daemon installs them once it waits for the exit signal.
bool catchesExitSignals(pid_t pid);

}  // namespace corvane::testing
