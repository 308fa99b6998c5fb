/*
 * Runs a test program as a child through fork and execvpe, in its own process group, with stdin
 * from /dev/null and stdout and stderr appended to one file. When no file is given, a temporary
 * one is used and deleted on destruction. waitExit polls waitpid without blocking every 5 ms and
 * caches the status, and running() builds on it. The destructor kills and reaps a child not yet
 * reaped.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "temp_dir.h"

extern char** environ;

namespace corvane::testing {

ChildProcess::ChildProcess(ProcessOptions options) {
  outputPath_ = options.outputPath;
  if (outputPath_.empty()) {
    char pattern[] = "/tmp/corvane-child-XXXXXX";
    int fd = ::mkstemp(pattern);
    if (fd >= 0) ::close(fd);
    outputPath_ = pattern;
    ownsOutput_ = true;
  }
  // Build everything the child needs before fork: only async-signal-safe calls after it.
  std::map<std::string, std::string> env;
  // Copies the parent environment first, then removes unsetEnv, then applies env overrides.
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& name : options.unsetEnv) env.erase(name);
  for (const auto& [name, value] : options.env) env[name] = value;
  std::vector<std::string> envStrings;
  for (const auto& [name, value] : env) envStrings.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  // These pointers reference options' strings, which live until execvpe replaces the child image.
  for (auto& a : options.argv) argv.push_back(a.data());
  argv.push_back(nullptr);

  // O_CLOEXEC keeps this descriptor out of the exec'd program, whose dup2 copies on 1 and 2 do not
  // carry the flag.
  int out = ::open(outputPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    if (!options.workingDir.empty() && ::chdir(options.workingDir.c_str()) != 0) ::_exit(127);
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  if (out >= 0) ::close(out);
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !status_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (ownsOutput_) ::unlink(outputPath_.c_str());
}

void ChildProcess::signal(int sig) const {
  if (pid_ > 0) ::kill(pid_, sig);
}

bool ChildProcess::running() { return !waitExit(std::chrono::milliseconds(0)).has_value(); }

std::optional<int> ChildProcess::waitExit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto end = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // For a signal death, SIGKILL (9) gives -1009, which no normal exit code can collide with.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - WTERMSIG(status);
      return status_;
    }
    // A waitpid error reads the same as a timeout: no status.
    if (r < 0) return std::nullopt;
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string ChildProcess::output() const { return readText(outputPath_); }

bool catchesExitSignals(pid_t pid) {
  std::string status = readText("/proc/" + std::to_string(pid) + "/status");
  auto at = status.find("SigCgt:");
  if (at == std::string::npos) return false;
  // SigCgt is a hex mask where bit sig-1 means the signal is caught, so SIGTERM (15) is bit 14.
  unsigned long long mask = std::stoull(status.substr(at + 7), nullptr, 16);
  auto bit = [](int sig) { return 1ULL << (sig - 1); };
  return (mask & bit(SIGINT)) && (mask & bit(SIGTERM));
}

}  // namespace corvane::testing
