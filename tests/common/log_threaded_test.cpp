// The logger: every line reaches "corvane.log" whatever standard output does (closed,
// stalled), a caller never waits for standard output, and the file is rotated at its
// size keeping one older file.
#include "common/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "common/log_console.h"
#include "temp_dir.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::readText;
using testing::TempDir;

// The messages of the lines in `text` (date and time removed), in order.
std::vector<std::string> messagesIn(const std::string& text) {
  std::vector<std::string> messages;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) messages.push_back(line.size() > 20 ? line.substr(20) : line);
  return messages;
}

std::string lineMessage(int i) { return "line " + std::to_string(i) + " of the test run"; }

// Standard output replaced by the write end of a pipe for the life of the object.
class StdoutPipe {
 public:
  StdoutPipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    readEnd = fds[0];
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
  }
  ~StdoutPipe() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    if (readEnd >= 0) ::close(readEnd);
  }
  void closeReadEnd() {
    ::close(readEnd);
    readEnd = -1;
  }
  // Writes into the pipe until it is full (a reader that stopped reading).
  void fill() {
    int writer = ::open(("/proc/self/fd/" + std::to_string(STDOUT_FILENO)).c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    const std::string block(4096, '.');
    while (::write(writer, block.data(), block.size()) > 0) {
    }
    ::close(writer);
  }
  // Everything waiting in the pipe now.
  std::string drain() {
    std::string text;
    ::fcntl(readEnd, F_SETFL, O_NONBLOCK);
    char buffer[65536];
    for (ssize_t n; (n = ::read(readEnd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    return text;
  }

  int readEnd = -1;

 private:
  int saved_ = -1;
};

class LogTest : public ::testing::Test {
 protected:
  void TearDown() override { closeLogFile(); }
  std::string logPath() const { return dir / "corvane.log"; }
  TempDir dir;
};

TEST_F(LogTest, ClosedStandardOutputLosesNoFileLine) {
  StdoutPipe out;
  out.closeReadEnd();
  ASSERT_TRUE(openLogFile(dir.path()));
  for (int i = 0; i < 50; ++i) logLine(lineMessage(i));
  closeLogFile();

  const auto messages = messagesIn(readText(logPath()));
  ASSERT_EQ(messages.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(messages[i], lineMessage(i));
}

TEST_F(LogTest, StalledStandardOutputHoldsUpNoCaller) {
  StdoutPipe out;
  out.fill();
  ASSERT_TRUE(openLogFile(dir.path()));
  constexpr int kLines = 2000;  // well past what the pipe could still take
  auto logging = std::async(std::launch::async, [] {
    for (int i = 0; i < kLines; ++i) logLine(lineMessage(i));
  });
  // Milliseconds of work; the bound only matters when logging waits for the pipe.
  const bool finished = logging.wait_for(60s) == std::future_status::ready;
  EXPECT_TRUE(finished) << "logLine waited for a stalled standard output";
  std::string console;
  while (logging.wait_for(10ms) != std::future_status::ready) console += out.drain();  // unblock the old way
  EXPECT_EQ(messagesIn(readText(logPath())).size(), static_cast<size_t>(kLines));

  // Once the reader reads again, the queued lines follow, in order.
  while (!flushConsole(10ms)) console += out.drain();
  console += out.drain();
  std::vector<std::string> expected;
  for (int i = 0; i < kLines; ++i) expected.push_back(lineMessage(i));
  EXPECT_EQ(messagesIn(console.substr(console.find_first_not_of('.'))), expected);
}

TEST_F(LogTest, FileIsRotatedAtItsSizeKeepingOneOlderFile) {
  constexpr uint64_t kRotateAt = 1000;
  const std::string older = logPath() + ".1";
  testing::writeText(older, "a file from long ago\n");
  ASSERT_TRUE(openLogFile(dir.path(), kRotateAt));
  constexpr int kLines = 100;  // about 45 bytes each: several rotations
  for (int i = 0; i < kLines; ++i) logLine(lineMessage(i));
  closeLogFile();

  const std::string current = readText(logPath());
  const std::string previous = readText(older);
  EXPECT_LE(current.size(), kRotateAt);
  EXPECT_LE(previous.size(), kRotateAt);
  EXPECT_GT(previous.size(), kRotateAt - 50) << "rotated only when the next line would not fit";
  // The two files hold the newest lines, without a gap or a repeat between them.
  auto messages = messagesIn(previous);
  for (const auto& message : messagesIn(current)) messages.push_back(message);
  ASSERT_GT(messages.size(), 20u);
  const int first = kLines - static_cast<int>(messages.size());
  for (size_t i = 0; i < messages.size(); ++i) EXPECT_EQ(messages[i], lineMessage(first + static_cast<int>(i)));
}

TEST_F(LogTest, FileAlreadyPastTheSizeIsRotatedBeforeTheFirstLine) {
  const std::string earlier(2000, 'x');
  testing::writeText(logPath(), earlier);
  ASSERT_TRUE(openLogFile(dir.path(), 1000));
  logLine("--- Starting Corvane ---");
  closeLogFile();
  EXPECT_EQ(readText(logPath() + ".1"), earlier);
  EXPECT_EQ(messagesIn(readText(logPath())), std::vector<std::string>{"--- Starting Corvane ---"});
}

}  // namespace
}  // namespace corvane
