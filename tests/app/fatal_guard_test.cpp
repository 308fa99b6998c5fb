// The fatal-error guard: a fault or an escaping exception is logged with a stack
// dump, the lock is released and the process still ends with status 0.
#include "app/fatal_guard.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>

#include "app/instance_lock.h"
#include "temp_dir.h"

namespace corvane {
namespace {

using testing::TempDir;

class FatalGuardDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  std::string lockPath() const { return dir / ".corvane.lock"; }
  TempDir dir;
};

// A page that may not be touched: writing to it is a real invalid memory access
// (a null store would be caught by UBSan before it faults).
volatile int* forbiddenPage() {
  void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return static_cast<volatile int*>(page);
}

TEST_F(FatalGuardDeathTest, InvalidMemoryAccessIsLoggedAndEndsCleanly) {
  EXPECT_EXIT(
      {
        armFatalErrorGuard();
        if (!createLockFileIn(dir.path(), "/x")) std::_Exit(3);
        *forbiddenPage() = 1;
      },
      ::testing::ExitedWithCode(0),
      "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Fatal panic: runtime error: SIGSEGV.*\\+0x");
  EXPECT_EQ(::access(lockPath().c_str(), F_OK), -1) << "the lock must be released";
}

TEST_F(FatalGuardDeathTest, AbortIsCaughtToo) {
  EXPECT_EXIT(
      {
        armFatalErrorGuard();
        if (!createLockFileIn(dir.path(), "/x")) std::_Exit(3);
        std::abort();
      },
      ::testing::ExitedWithCode(0), "Fatal panic: runtime error: SIGABRT");
  EXPECT_EQ(::access(lockPath().c_str(), F_OK), -1);
}

TEST_F(FatalGuardDeathTest, EscapingExceptionIsLoggedWithItsMessage) {
  EXPECT_EXIT(
      {
        armFatalErrorGuard();
        if (!createLockFileIn(dir.path(), "/x")) std::_Exit(3);
        try {
          throw std::runtime_error("inbox exploded");
        } catch (...) {
          handleFatalException(std::current_exception());
        }
      },
      ::testing::ExitedWithCode(0), "Fatal panic: inbox exploded\n");
  EXPECT_EQ(::access(lockPath().c_str(), F_OK), -1);
}

}  // namespace
}  // namespace corvane
