#include "ui/open_browser_linux.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include "common/paths.h"

extern char** environ;

namespace corvane::ui {

namespace {

// A launcher starts with the signal set a program expects: the daemon ignores SIGPIPE
// (a closed standard output must not end it), and an ignored signal would be inherited.
Result<pid_t> spawnLauncher(const LaunchCommand& command) {
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t noneBlocked;
  sigemptyset(&noneBlocked);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &noneBlocked);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> argv;
  for (const auto& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int err = posix_spawnp(&pid, argv[0], nullptr, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  if (err != 0) return Error{"exec: \"" + command[0] + "\": " + errnoText(err)};
  return pid;
}

// The launcher's exit is collected on a thread of its own, so it never lingers as a
// zombie and nobody waits for it.
void reapInBackground(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace

std::vector<LaunchCommand> browserCommands(const std::string& url) {
  return {{"xdg-open", url}, {"gio", "open", url}};
}

Status tryBrowserCommands(const std::vector<LaunchCommand>& commands) {
  std::string failures;
  bool tried = false;
  for (const auto& command : commands) {
    if (command.empty()) continue;
    tried = true;
    auto pid = spawnLauncher(command);
    if (pid) {
      reapInBackground(*pid);
      return std::nullopt;
    }
    if (!failures.empty()) failures += '\n';
    failures += pid.error().message;
  }
  if (!tried) return Error{"no browser launch commands available"};
  return Error{failures};
}

Status openBrowser(const std::string& url) { return tryBrowserCommands(browserCommands(url)); }

}  // namespace corvane::ui
