#pragma once
// The real daemon copied into a temp folder (it keeps its log, lock and token beside
// itself) and started as a uid with no passwd entry, so HOME decides its home folder.
#include <map>
#include <memory>
#include <string>

#include "child_process.h"
#include "temp_dir.h"

namespace corvane::testing {

inline constexpr int kDaemonUid = 54321;

class DaemonInstall {
 public:
  /// Copies the built "corvane" (or `executableName` from the build folder) into a new
  /// folder that the daemon's uid can write.
  explicit DaemonInstall(const std::string& executableName = "corvane");

  const std::string& dir() const { return dir_.path(); }
  std::string exePath() const { return dir_ / "corvane"; }
  std::string logPath() const { return dir_ / "corvane.log"; }
  std::string lockPath() const { return dir_ / ".corvane.lock"; }
  std::string tokenPath() const { return dir_ / ".corvane.client"; }
  std::string log() const;

  /// Writes "corvane_relay_url.txt" beside the executable.
  void setRelayUrl(const std::string& url) const;

  /// Starts the daemon as `uid` with HOME = `home` (plus `env`).
  std::unique_ptr<ChildProcess> start(const std::string& home, std::map<std::string, std::string> env = {},
                                      int uid = kDaemonUid) const;

 private:
  TempDir dir_;
};

/// Path of a program built by this project (e.g. "corvane-relay"). The relay can be
/// taken from elsewhere with CORVANE_TEST_RELAY_PROGRAM.
std::string builtProgram(const std::string& name);

}  // namespace corvane::testing
