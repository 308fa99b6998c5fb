// The real daemon as a black box: start-up lines, the single-instance lock, the
// client token, the three early exits and the ordered shutdown.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "daemon_install.h"
#include "fake_install.h"
#include "relay_http.h"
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
using testing::RelayClient;
using testing::TempDir;
using testing::waitUntil;
using testing::writeText;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install = makeFakeInstall(root.path(), FakeLayout::ThreeLocalMods);
    daemon.setRelayUrl(relay.baseUrl());
  }

  // Waits until the daemon serves its mods (its standard output carries every log
  // line) and waits for the exit signal: until then SIGINT and SIGTERM keep their
  // default effect, so the test must not signal earlier.
  static bool waitForRunning(testing::ChildProcess& process) {
    return waitUntil([&] { return contains(process.output(), "Config loaded. Monitoring"); }, 20s) &&
           waitUntil([&] { return catchesExitSignals(process.pid()); }, 10s);
  }

  TempDir root;
  testing::FakeInstall install;
  // Polls are answered within a second, so every relay loop notices a shutdown in time.
  testing::RelayProcess relay{{"--hold-seconds", "1"}};
  DaemonInstall daemon;
};

TEST_F(LifecycleTest, StartsUpAndShutsDownInOrderOnEitherSignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    for (const auto& mod : install.mods) {  // mailbox files the mod left behind
      writeText(mod.DynamicDataPath + "/inbox.state.json", R"({"last_processed_ts":1})");
      writeText(mod.DynamicDataPath + "/inbox.json", "[]");
    }
    auto process = daemon.start(install.home);
    ASSERT_TRUE(waitForRunning(*process)) << process->output();
    EXPECT_TRUE(exists(daemon.lockPath()));

    process->signal(sig);
    ASSERT_EQ(process->waitExit(15s), 0) << process->output();

    const std::string log = daemon.log();
    const std::string lines[] = {
        "--- Starting Corvane ---\n",
        "Auto-detecting Steam and Trailmakers paths...\n",
        "Found Steam install at: " + install.steamRoot + "\n",
        "Scanning for local mods in: " + install.gameDir + "/mods\n",
        "Found compatible local mod: " + install.mods[0].Name + " (corvanelib.lua)\n",
        "Scanning for compatible Workshop mods...\n",
        "Config loaded. Monitoring 3 compatible mod folder(s).\n",
        " \nReceived exit signal. Shutting down...\n",
        "All loops stopped.\n",
        "Thanks for using Corvane\n",
    };
    size_t position = 0;
    for (const auto& line : lines) {
      size_t found = log.find(line, position);
      ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << log;
      position = found;
    }
    // The version comes right after the start line.
    const size_t afterStart = log.find(lines[0]) + lines[0].size();
    const std::string versionLine = log.substr(afterStart, log.find('\n', afterStart) - afterStart);
    EXPECT_NE(versionLine.find("Corvane version "), std::string::npos) << log;
    EXPECT_FALSE(exists(daemon.lockPath()));
    for (const auto& mod : install.mods) {
      for (const char* file : {"inbox.json", "inbox.state.json", "outbox.json"}) {
        EXPECT_FALSE(exists(mod.DynamicDataPath + "/" + file)) << mod.DynamicDataPath << "/" << file;
      }
    }
    writeText(daemon.logPath(), "");
  }
}

TEST_F(LifecycleTest, SecondSignalDuringShutdownEndsTheProcessAtOnce) {
  // A relay that holds polls for long keeps the receiver busy, so the shutdown sits
  // in its 5-second wait for the loops.
  testing::RelayProcess holdingRelay;
  daemon.setRelayUrl(holdingRelay.baseUrl());
  auto process = daemon.start(install.home);
  ASSERT_TRUE(waitForRunning(*process)) << process->output();
  // The receiver starts polling half a second after the loops start: wait until the
  // relay holds its poll, however long the machine takes to get there.
  RelayClient operatorClient(holdingRelay.baseUrl(), "");
  std::string metrics;
  ASSERT_TRUE(waitUntil([&] {
    metrics = operatorClient.get("/metrics").body;
    return metrics.find("corvane_relay_held_polls 1\n") != std::string::npos;
  }, 30s, 20ms)) << metrics << process->output();
  process->signal(SIGTERM);
  ASSERT_TRUE(waitUntil([&] { return contains(process->output(), "Received exit signal. Shutting down..."); }, 5s));
  EXPECT_TRUE(process->running());
  process->signal(SIGTERM);
  EXPECT_EQ(process->waitExit(3s), -1000 - SIGTERM) << process->output();
  EXPECT_FALSE(contains(process->output(), "Thanks for using Corvane"));
}

TEST_F(LifecycleTest, SecondCopyRefusesAndLeavesTheLockAlone) {
  auto first = daemon.start(install.home);
  ASSERT_TRUE(waitForRunning(*first)) << first->output();
  const std::string lock = readText(daemon.lockPath());

  auto second = daemon.start(install.home);
  ASSERT_TRUE(waitUntil([&] { return contains(second->output(), "Exiting in 10 seconds..."); }, 10s));
  EXPECT_TRUE(contains(second->output(), "Another instance of Corvane is already running.\n"));
  EXPECT_TRUE(second->running()) << "the refusing copy waits before it ends";
  EXPECT_EQ(second->waitExit(20s), 0);
  EXPECT_EQ(readText(daemon.lockPath()), lock);
  EXPECT_TRUE(first->running());
  first->signal(SIGTERM);
  EXPECT_EQ(first->waitExit(15s), 0);
}

TEST_F(LifecycleTest, StaleLocksAreTakenOverAndForeignLiveOnesRespected) {
  // The test runs as root; the daemon as another uid, so signal 0 to this process
  // answers "operation not permitted": a live process of another user.
  const std::string foreignLive = R"({"pid":)" + std::to_string(::getpid()) + R"(,"created_at":1})";
  struct Case {
    std::string record;
    bool stale;
  } cases[] = {
      {R"({"pid":2147483000,"created_at":1})", true},
      {"not json", true},
      {"{}", true},
      {R"({"pid":0})", true},
      {R"({"pid":"123"})", true},
      {foreignLive, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    writeText(daemon.lockPath(), c.record);
    ::chmod(daemon.lockPath().c_str(), 0644);
    auto process = daemon.start(install.home);
    if (c.stale) {
      ASSERT_TRUE(waitForRunning(*process)) << process->output();
      EXPECT_TRUE(contains(process->output(), "Removing stale lock file: " + daemon.lockPath() + "\n"));
      process->signal(SIGTERM);
      EXPECT_EQ(process->waitExit(15s), 0);
    } else {
      ASSERT_TRUE(waitUntil([&] { return contains(process->output(), "Another instance of Corvane"); }, 10s));
      EXPECT_EQ(readText(daemon.lockPath()), c.record);
      process->signal(SIGKILL);  // no need to sit out its 10-second wait
      process->waitExit(5s);
    }
  }
}

TEST_F(LifecycleTest, CopiesInTwoFoldersRunSideBySideWithTheirOwnTokens) {
  DaemonInstall other;
  other.setRelayUrl(relay.baseUrl());
  auto first = daemon.start(install.home);
  auto second = other.start(install.home);
  ASSERT_TRUE(waitForRunning(*first)) << first->output();
  ASSERT_TRUE(waitForRunning(*second)) << second->output();
  EXPECT_NE(readText(daemon.tokenPath()), readText(other.tokenPath()));
  first->signal(SIGTERM);
  second->signal(SIGTERM);
  EXPECT_EQ(first->waitExit(15s), 0);
  EXPECT_EQ(second->waitExit(15s), 0);
}

TEST_F(LifecycleTest, TokenSurvivesRestartsAndBlankTokenIsReplaced) {
  auto run = [&] {
    auto process = daemon.start(install.home);
    ASSERT_TRUE(waitForRunning(*process)) << process->output();
    process->signal(SIGTERM);
    ASSERT_EQ(process->waitExit(15s), 0);
  };
  run();
  const std::string token = readText(daemon.tokenPath());
  EXPECT_EQ(token.size(), 64u);
  struct stat st {};
  ::stat(daemon.tokenPath().c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  run();
  EXPECT_EQ(readText(daemon.tokenPath()), token);

  writeText(daemon.tokenPath(), "  \n");
  ::chown(daemon.tokenPath().c_str(), testing::kDaemonUid, testing::kDaemonUid);
  run();
  EXPECT_EQ(readText(daemon.tokenPath()).size(), 64u);
  EXPECT_NE(readText(daemon.tokenPath()), token);
}

TEST_F(LifecycleTest, NoModsReleasesTheLockBeforeItsWaitAndExitsZero) {
  TempDir emptyHome;
  auto process = daemon.start(emptyHome.path());
  ASSERT_TRUE(waitUntil([&] { return contains(daemon.log(), "Exiting in 20 seconds..."); }, 10s))
      << process->output();
  const std::string log = daemon.log();
  EXPECT_TRUE(contains(log, "Could not find Steam: could not find Steam install path in common Linux locations\n"));
  EXPECT_TRUE(contains(log, "CRITICAL: Auto-detect failed to find any Trailmakers mod folders.\n"));
  EXPECT_TRUE(
      contains(log, "Please ensure Trailmakers is installed via Steam and at least one mod is installed.\n"));
  // The lock goes right after that line, while the process still waits out its 20 s.
  EXPECT_TRUE(waitUntil([&] { return !exists(daemon.lockPath()); }, 10s));
  EXPECT_TRUE(process->running());
  EXPECT_EQ(process->waitExit(30s), 0);
}

TEST_F(LifecycleTest, UnopenableLogFileLeavesLinesOnStandardError) {
  writeText(daemon.logPath(), "earlier run\n");
  ::chmod(daemon.logPath().c_str(), 0600);  // root's file: the daemon's uid cannot open it
  auto process = daemon.start(install.home);
  ASSERT_TRUE(waitForRunning(*process)) << process->output();
  EXPECT_TRUE(contains(process->output(), "--- Starting Corvane ---\n"));
  process->signal(SIGTERM);
  EXPECT_EQ(process->waitExit(15s), 0);
  EXPECT_EQ(readText(daemon.logPath()), "earlier run\n");
}

// `--version` is the one argument the daemon acts on: it prints the version it was built
// from and exits at once, touching none of its files; the relay does the same.
TEST(Version, BothProgramsPrintTheirVersionAndExit) {
  DaemonInstall daemon;
  for (const std::string program : {"corvane", "corvane-relay"}) {
    testing::ProcessOptions options;
    options.argv = {program == "corvane" ? daemon.exePath() : testing::builtProgram(program), "--version"};
    testing::ChildProcess process(options);
    ASSERT_EQ(process.waitExit(10s), 0) << process.output();
    const std::string output = process.output();
    ASSERT_EQ(output.rfind(program + " ", 0), 0u) << output;
    EXPECT_GT(output.size(), program.size() + 2) << output;
    EXPECT_EQ(output.find('\n'), output.size() - 1) << output;
  }
  EXPECT_FALSE(exists(daemon.logPath()));
  EXPECT_FALSE(exists(daemon.lockPath()));
}

}  // namespace
}  // namespace corvane
