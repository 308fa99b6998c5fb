// The real daemon's log output as a black box: a standard output that is closed or
// stalled neither ends nor holds up the daemon, and "corvane.log" is rotated at its size.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "daemon_install.h"
#include "fake_install.h"
#include "relay_process.h"
#include "temp_dir.h"
#include "wait.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::catchesExitSignals;
using testing::DaemonInstall;
using testing::FakeLayout;
using testing::makeFakeInstall;
using testing::readText;
using testing::TempDir;
using testing::waitUntil;
using testing::writeText;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

class LogOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install = makeFakeInstall(root.path(), FakeLayout::ThreeLocalMods);
    daemon.setRelayUrl(relay.baseUrl());
    ASSERT_EQ(::mkfifo(consolePath().c_str(), 0600), 0);
    // Opened first without waiting, so the daemon's end can be opened.
    consoleReader = ::open(consolePath().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(consoleReader, 0);
  }
  void TearDown() override {
    if (consoleReader >= 0) ::close(consoleReader);
  }

  std::string consolePath() const { return fifoDir / "console"; }

  // The daemon as DaemonInstall starts it, with standard output and error the pipe.
  std::unique_ptr<testing::ChildProcess> startWithPipedConsole() {
    testing::ProcessOptions options;
    options.argv = {"setpriv", "--reuid=" + std::to_string(testing::kDaemonUid),
                    "--regid=" + std::to_string(testing::kDaemonUid), "--clear-groups", daemon.exePath()};
    options.env["HOME"] = install.home;
    options.workingDir = daemon.dir();
    options.outputPath = consolePath();
    return std::make_unique<testing::ChildProcess>(options);
  }

  // The log file, not the pipe, tells how far the daemon got.
  bool waitForRunning(testing::ChildProcess& process) {
    return waitUntil([&] { return contains(daemon.log(), "Config loaded. Monitoring 3"); }, 20s) &&
           waitUntil([&] { return catchesExitSignals(process.pid()); }, 10s);
  }

  void leaveMailboxFiles() {
    for (const auto& mod : install.mods) {
      writeText(mod.DynamicDataPath + "/inbox.state.json", R"({"last_processed_ts":1})");
      writeText(mod.DynamicDataPath + "/inbox.json", "[]");
    }
  }

  void expectCleanShutdown(testing::ChildProcess& process) {
    process.signal(SIGTERM);
    ASSERT_EQ(process.waitExit(15s), 0) << daemon.log();
    EXPECT_TRUE(contains(daemon.log(), "Thanks for using Corvane\n")) << daemon.log();
    EXPECT_FALSE(exists(daemon.lockPath()));
    for (const auto& mod : install.mods) {
      for (const char* file : {"inbox.json", "inbox.state.json", "outbox.json"}) {
        EXPECT_FALSE(exists(mod.DynamicDataPath + "/" + file)) << mod.DynamicDataPath << "/" << file;
      }
    }
  }

  TempDir root;
  TempDir fifoDir;
  testing::FakeInstall install;
  testing::RelayProcess relay{{"--hold-seconds", "1"}};
  DaemonInstall daemon;
  int consoleReader = -1;
};

TEST_F(LogOutputTest, ClosedStandardOutputNeitherEndsTheDaemonNorCostsTheLogFile) {
  leaveMailboxFiles();
  auto process = startWithPipedConsole();
  ::close(consoleReader);  // the launcher goes away: every later write meets a closed pipe
  consoleReader = -1;
  ASSERT_TRUE(waitForRunning(*process)) << "exit: " << process->waitExit(0ms).value_or(0) << "\n" << daemon.log();
  EXPECT_TRUE(contains(daemon.log(), "--- Starting Corvane ---\n"));
  expectCleanShutdown(*process);
}

TEST_F(LogOutputTest, StalledStandardOutputHoldsUpNoInboxMerge) {
  // A reader that stopped reading: the pipe is full before the daemon writes a line.
  int filler = ::open(consolePath().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(filler, 0);
  const std::string block(4096, '.');
  while (::write(filler, block.data(), block.size()) > 0) {
  }
  ::close(filler);

  leaveMailboxFiles();
  auto process = startWithPipedConsole();
  ASSERT_TRUE(waitForRunning(*process)) << daemon.log();
  // One mod's message goes out to the relay and comes back into every inbox.
  writeText(install.mods[0].DynamicDataPath + "/outbox.json", R"([{"channel":"chat","text":"through"}])");
  const std::string inbox = install.mods[2].DynamicDataPath + "/inbox.json";
  EXPECT_TRUE(waitUntil([&] { return contains(readText(inbox), R"("text":"through")"); }, 20s)) << readText(inbox);
  expectCleanShutdown(*process);
}

TEST_F(LogOutputTest, LogFileIsRotatedAtTenMebibytesKeepingOneOlderFile) {
  const std::string earlier(10 * 1024 * 1024, 'x');
  writeText(daemon.logPath(), earlier);
  writeText(daemon.logPath() + ".1", "the run before that\n");
  ::chmod(daemon.logPath().c_str(), 0666);
  auto process = daemon.start(install.home);
  ASSERT_TRUE(waitUntil([&] { return contains(daemon.log(), "Config loaded. Monitoring 3"); }, 20s));
  EXPECT_TRUE(waitUntil([&] { return catchesExitSignals(process->pid()); }, 10s));
  process->signal(SIGTERM);
  ASSERT_EQ(process->waitExit(15s), 0);

  // Compared as a flag: a failure must not print ten mebibytes.
  EXPECT_TRUE(readText(daemon.logPath() + ".1") == earlier) << "the full file moved aside whole";
  const std::string log = daemon.log();
  EXPECT_EQ(log.find("--- Starting Corvane ---\n"), 20u) << log.substr(0, 200);
  EXPECT_TRUE(contains(log, "Thanks for using Corvane\n"));
}

}  // namespace
}  // namespace corvane
