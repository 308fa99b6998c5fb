#pragma once
// Runs one scenario of the calling test binary in a child process whose dynamic loader
// finds a PulseAudio stand-in first (LD_LIBRARY_PATH is read only when a process starts,
// and the libraries load once per process). The child is the same binary running its
// DISABLED_FakePulseChild.Run test, which dispatches on CORVANE_FAKE_PULSE_SCENARIO.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "temp_dir.h"

namespace corvane::testing {

inline constexpr const char* kFakePulseScenarioEnv = "CORVANE_FAKE_PULSE_SCENARIO";

/// Folder of one stand-in build: "full", "simple_only" or "no_drain".
inline std::string fakePulseFolder(const std::string& variant) {
  return std::string(CORVANE_BINARY_DIR) + "/fake_pulse/" + variant;
}

struct FakePulseRun {
  std::optional<int> exitCode;    ///< nullopt: the child did not finish in time
  std::string output;             ///< the child's stdout and stderr
  std::vector<std::string> calls; ///< the stand-in's call log, one entry per line
  std::string pcm;                ///< every byte written to the stand-in
};

inline std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

/// In the child: the call log written so far.
inline std::vector<std::string> fakePulseCalls() {
  const char* path = std::getenv("FAKE_PULSE_LOG");
  return path ? splitLines(readText(path)) : std::vector<std::string>{};
}

/// In the child: bytes the stand-in received so far.
inline size_t fakePulseBytesWritten() {
  const char* path = std::getenv("FAKE_PULSE_PCM");
  return path ? readText(path).size() : 0;
}

/// The scenario this process is to run as a child, or "" in a normal test run.
inline std::string fakePulseScenario() {
  const char* value = std::getenv(kFakePulseScenarioEnv);
  return value ? value : "";
}

/// Runs `scenario` in a child with `libraryFolder` first on the loader's path.
inline FakePulseRun runFakePulseChild(const std::string& scenario, const std::string& libraryFolder,
                                      std::map<std::string, std::string> env = {}) {
  TempDir dir;
  char self[4096] = {};
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  std::string exe = n > 0 ? std::string(self, static_cast<size_t>(n)) : "/proc/self/exe";
  env["LD_LIBRARY_PATH"] = libraryFolder;
  env["FAKE_PULSE_LOG"] = dir / "calls.log";
  env["FAKE_PULSE_PCM"] = dir / "written.pcm";
  env[kFakePulseScenarioEnv] = scenario;
  ChildProcess child({.argv = {exe, "--gtest_also_run_disabled_tests", "--gtest_filter=DISABLED_FakePulseChild.Run"},
                      .env = env,
                      .unsetEnv = {"GTEST_OUTPUT", "XML_OUTPUT_FILE"},
                      .workingDir = {},
                      .outputPath = dir / "child.out"});
  FakePulseRun run;
  run.exitCode = child.waitExit(std::chrono::seconds(60));
  run.output = child.output();
  run.calls = splitLines(readText(dir / "calls.log"));
  run.pcm = readText(dir / "written.pcm");
  return run;
}

}  // namespace corvane::testing
