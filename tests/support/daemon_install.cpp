#include "daemon_install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace corvane::testing {

std::string builtProgram(const std::string& name) {
  // The ThreadSanitizer run borrows the relay of the AddressSanitizer build: it is a
  // server the tests talk to, not code whose threads they check.
  if (const char* relay = std::getenv("CORVANE_TEST_RELAY_PROGRAM"); name == "corvane-relay" && relay && *relay) {
    return relay;
  }
  return std::string(CORVANE_BINARY_DIR) + "/" + name;
}

DaemonInstall::DaemonInstall(const std::string& executableName) {
  ::chmod(dir_.path().c_str(), 0777);
  std::filesystem::copy_file(builtProgram(executableName), exePath(),
                             std::filesystem::copy_options::overwrite_existing);
  ::chmod(exePath().c_str(), 0755);
}

std::string DaemonInstall::log() const { return readText(logPath()); }

void DaemonInstall::setRelayUrl(const std::string& url) const {
  writeText(dir_ / "corvane_relay_url.txt", url + "\n");
  ::chmod((dir_ / "corvane_relay_url.txt").c_str(), 0644);
}

namespace {

// A desktop lets its user's audio threads take realtime priority (RealtimeKit, or a
// limits entry for the audio group). The daemons under test get the same room where
// the test runner can hand it on (as root: the right to set scheduling, kept across
// setpriv's change of user), so a loaded machine does not starve their sound.
bool canHandOnRealtimeScheduling() {
  static const bool can =
      ::geteuid() == 0 &&
      std::system("setpriv --inh-caps=+sys_nice --ambient-caps=+sys_nice true >/dev/null 2>&1") == 0;
  return can;
}

}  // namespace

std::unique_ptr<ChildProcess> DaemonInstall::start(const std::string& home, std::map<std::string, std::string> env,
                                                   int uid) const {
  ProcessOptions options;
  options.argv = {"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid), "--clear-groups"};
  if (canHandOnRealtimeScheduling()) {
    options.argv.insert(options.argv.end(), {"--inh-caps=+sys_nice", "--ambient-caps=+sys_nice"});
  }
  options.argv.push_back(exePath());
  options.env = std::move(env);
  options.env["HOME"] = home;
  // No desktop unless a test brings its own: the daemon under test opens no browser
  // window and no tray on the desktop of whoever runs the tests.
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    if (!options.env.count(name)) options.unsetEnv.push_back(name);
  }
  options.workingDir = dir();
  return std::make_unique<ChildProcess>(options);
}

}  // namespace corvane::testing
