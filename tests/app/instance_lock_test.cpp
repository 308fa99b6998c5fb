// The single-instance lock: record format, stale-lock recovery, and that exactly one
// of many copies starting at once against one stale lock gets through.
#include "app/instance_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "common/log.h"
#include "temp_dir.h"

namespace corvane {
namespace {

using testing::readText;
using testing::TempDir;
using testing::writeText;

// A pid that surely names no process: a child that has already been reaped.
pid_t deadPid() {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

class InstanceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setLogObserverForTesting([this](std::string_view line) { logged += line; });
  }
  void TearDown() override {
    releaseLockFile();
    setLogObserverForTesting(nullptr);
  }
  std::string lockPath() const { return dir / ".corvane.lock"; }

  TempDir dir;
  std::string logged;
};

TEST_F(InstanceLockTest, WritesCompactRecordAndReleasesOnce) {
  ASSERT_TRUE(createLockFileIn(dir.path(), "/opt/a<b>&c/corvane"));
  std::string record = readText(lockPath());
  EXPECT_TRUE(std::regex_match(
      record, std::regex(R"(\{"pid":)" + std::to_string(::getpid()) +
                         R"(,"created_at":\d+,"executable":"/opt/a\\u003cb\\u003e\\u0026c/corvane"\})")))
      << record;

  releaseLockFile();
  EXPECT_EQ(::access(lockPath().c_str(), F_OK), -1);
  releaseLockFile();  // harmless when repeated
}

TEST_F(InstanceLockTest, LeavesOutAnEmptyExecutable) {
  ASSERT_TRUE(createLockFileIn(dir.path(), ""));
  EXPECT_TRUE(std::regex_match(readText(lockPath()), std::regex(R"(\{"pid":\d+,"created_at":\d+\})")));
}

TEST_F(InstanceLockTest, RecoversStaleLocks) {
  const std::vector<std::string> staleRecords = {
      "not json at all",
      "{}",
      R"({"pid":0,"created_at":1})",
      R"({"pid":-4})",
      R"({"pid":"123"})",
      R"({"pid":1.5})",
      R"({"pid":)" + std::to_string(deadPid()) + "}",
      R"({"pid":99999999999})",
      "",
  };
  for (const auto& record : staleRecords) {
    SCOPED_TRACE(record);
    logged.clear();
    writeText(lockPath(), record);
    ASSERT_TRUE(createLockFileIn(dir.path(), "/x"));
    EXPECT_NE(logged.find("Removing stale lock file: " + lockPath() + "\n"), std::string::npos) << logged;
    EXPECT_NE(readText(lockPath()), record);
    releaseLockFile();
  }
}

TEST_F(InstanceLockTest, LiveHolderIsRespectedSilently) {
  const std::string record = R"({"pid":)" + std::to_string(::getppid()) + R"(,"created_at":5})";
  writeText(lockPath(), record);
  EXPECT_FALSE(createLockFileIn(dir.path(), "/x"));
  EXPECT_EQ(readText(lockPath()), record);
  EXPECT_EQ(logged, "");
}

TEST_F(InstanceLockTest, UnwritableFolderIsLogged) {
  if (::geteuid() == 0) GTEST_SKIP() << "root can write anywhere";
  ::chmod(dir.path().c_str(), 0555);
  EXPECT_FALSE(createLockFileIn(dir.path(), "/x"));
  EXPECT_NE(logged.find("Failed to create lock file: "), std::string::npos);
}

// Twenty copies released at the same moment against one stale lock: the recovery
// must let exactly one through, every round. Every copy stays alive until all have
// answered, so the winner's lock is live while the others judge it.
TEST_F(InstanceLockTest, ExactlyOneOfManySimultaneousRecoveriesWins) {
  constexpr int kCopies = 20;
  constexpr int kRounds = 40;
  setLogObserverForTesting(nullptr);
  for (int round = 0; round < kRounds; ++round) {
    writeText(lockPath(), R"({"pid":)" + std::to_string(deadPid()) + "}");
    int gate[2], answers[2], release[2];
    ASSERT_EQ(::pipe(gate), 0);
    ASSERT_EQ(::pipe(answers), 0);
    ASSERT_EQ(::pipe(release), 0);
    std::vector<pid_t> copies;
    for (int i = 0; i < kCopies; ++i) {
      pid_t child = ::fork();
      if (child == 0) {
        ::close(gate[1]);
        ::close(release[1]);
        char byte;
        [[maybe_unused]] auto r1 = ::read(gate[0], &byte, 1);  // wait for the gate to open
        byte = createLockFileIn(dir.path(), "/x") ? 'W' : 'L';
        [[maybe_unused]] auto w = ::write(answers[1], &byte, 1);
        [[maybe_unused]] auto r2 = ::read(release[0], &byte, 1);  // hold the lock until told
        ::_exit(0);
      }
      copies.push_back(child);
    }
    ::close(gate[0]);
    ::close(gate[1]);  // opens the gate for all copies at once
    ::close(answers[1]);
    ::close(release[0]);
    int winners = 0;
    for (int i = 0; i < kCopies; ++i) {
      char byte = 0;
      ASSERT_EQ(::read(answers[0], &byte, 1), 1);
      if (byte == 'W') ++winners;
    }
    ::close(answers[0]);
    ::close(release[1]);  // lets every copy end; the winner's lock becomes stale
    for (pid_t child : copies) {
      int status = 0;
      ::waitpid(child, &status, 0);
    }
    ASSERT_EQ(winners, 1) << "round " << round;
  }
}

}  // namespace
}  // namespace corvane
