#pragma once
// What the benchmarks that run the real daemon share: a fake game install with any
// number of mods, and a process's CPU time read from /proc.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "daemon_install.h"
#include "fake_install.h"
#include "wait.h"

namespace corvane::bench {

/// The processes a benchmark started (relay, daemons, browser); each leads its own
/// process group.
inline std::vector<pid_t> children;

/// Kills every child with its process group, then ends with `sig` as it would have:
/// installed for SIGINT, SIGTERM and SIGHUP, an interrupted benchmark leaves nothing
/// running.
inline void killChildren(int sig) {
  for (pid_t pid : children) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

/// The fake install trimmed or grown to `count` local mods (copies of the first one).
inline testing::FakeInstall installWithMods(const std::string& root, int count) {
  namespace fs = std::filesystem;
  testing::FakeInstall install = testing::makeFakeInstall(root, testing::FakeLayout::ThreeLocalMods);
  const fs::path modsDir = fs::path(install.gameDir) / "mods";
  const MonitoredMod first = install.mods[0];
  for (size_t i = 1; i < install.mods.size(); ++i) fs::remove_all(install.mods[i].ModRootPath);
  install.mods.resize(1);
  for (int i = 1; i < count; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "Mod%02d", i);
    fs::path target = modsDir / name;
    fs::copy(first.ModRootPath, target, fs::copy_options::recursive);
    fs::permissions(target / "data_dynamic", fs::perms::all);
    install.mods.push_back({name, target.string(), (target / "data_dynamic").string()});
  }
  return install;
}

/// The CPU time of a process's threads, in seconds.
inline double cpuSeconds(pid_t pid) {
  // The scheduler's own count of each thread's time on a CPU, in nanoseconds: the
  // clock-tick counts of /proc/<pid>/stat move in 10 ms steps, coarser than an idle
  // daemon's whole use over a window. A thread that ends within a window takes its
  // time with it, so this is for windows in which the threads stay (idle ones).
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  double nanoseconds = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::ifstream in(task.path() / "schedstat");
    double onCpu = 0;
    if (in >> onCpu) nanoseconds += onCpu;
  }
  return nanoseconds / 1e9;
}

/// Starts the built corvane-relay on a free loopback port with `args`, as a child the
/// clean-up knows; its base URL once it listens. A relay that does not start ends the
/// benchmark with its output.
inline std::string startRelay(std::unique_ptr<testing::ChildProcess>& process, const std::vector<std::string>& args) {
  testing::ProcessOptions options;
  options.argv = {testing::builtProgram("corvane-relay"), "--listen", "127.0.0.1:0"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  process = std::make_unique<testing::ChildProcess>(options);
  children.push_back(process->pid());
  static const std::regex listening("listening on (127\\.0\\.0\\.1:[0-9]+)");
  std::string url;
  testing::waitUntil([&] {
    std::smatch match;
    const std::string out = process->output();
    if (!std::regex_search(out, match, listening)) return false;
    url = "http://" + match[1].str();
    return true;
  });
  if (url.empty()) {
    std::fprintf(stderr, "corvane-relay did not start:\n%s\n", process->output().c_str());
    std::exit(1);
  }
  return url;
}

}  // namespace corvane::bench
