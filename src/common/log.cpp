#include "common/log.h"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>

#include "common/log_console.h"
#include "common/paths.h"

namespace corvane {

namespace {

using namespace std::chrono_literals;

// The end of the process waits this long at most for a stalled console.
constexpr auto kConsoleFlushBound = 1000ms;

std::mutex logMutex;
// The descriptor number never changes while the file is open (rotation moves the new
// file onto it), so the fault handler can use it without the lock.
std::atomic<int> logFileFd{-1};
std::function<void(std::string_view)> observer;

// Guarded by logMutex.
struct LogFileState {
  std::string path;
  uint64_t size = 0;
  uint64_t rotateAt = 0;  // 0: never
};
LogFileState logFile;

bool writeAllFd(int fd, const char* data, size_t length) {
  while (length > 0) {
    ssize_t n = ::write(fd, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

std::string timestampPrefix() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char prefix[32];
  std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  return prefix;
}

// Moves "corvane.log" to "corvane.log.1" (replacing the older one) and carries on in
// a new "corvane.log". When that fails, writing goes on in the current file and the
// next attempt waits for another full size.
void rotateLocked(int fd) {
  const std::string older = logFile.path + ".1";
  if (::rename(logFile.path.c_str(), older.c_str()) != 0) {
    logFile.rotateAt = logFile.size + logFile.rotateAt;
    return;
  }
  int fresh = ::open(logFile.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fresh < 0 || ::dup3(fresh, fd, O_CLOEXEC) < 0) {
    if (fresh >= 0) ::close(fresh);
    ::rename(older.c_str(), logFile.path.c_str());
    logFile.rotateAt = logFile.size + logFile.rotateAt;
    return;
  }
  ::close(fresh);
  logFile.size = 0;
}

}  // namespace

void configureLogging() {
  auto dir = executableDir();
  if (!dir) return;
  openLogFile(*dir);
}

bool openLogFile(const std::string& directory, uint64_t rotateAtBytes) {
  const std::string path = joinPath({directory, "corvane.log"});
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  struct stat st {};
  ::fstat(fd, &st);
  std::lock_guard lock(logMutex);
  logFile = {path, static_cast<uint64_t>(st.st_size), rotateAtBytes};
  int old = logFileFd.exchange(fd);
  if (old >= 0) ::close(old);
  return true;
}

void logLine(std::string_view message) {
  std::string line = timestampPrefix();
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');

  std::lock_guard lock(logMutex);
  if (observer) observer(line);
  int fd = logFileFd.load();
  if (fd < 0) {
    postToConsole(STDERR_FILENO, std::move(line));
    return;
  }
  if (logFile.rotateAt > 0 && logFile.size > 0 && logFile.size + line.size() > logFile.rotateAt) rotateLocked(fd);
  if (writeAllFd(fd, line.data(), line.size())) logFile.size += line.size();
  postToConsole(STDOUT_FILENO, std::move(line));
}

void closeLogFile() {
  {
    std::lock_guard lock(logMutex);
    int fd = logFileFd.exchange(-1);
    if (fd >= 0) {
      ::fsync(fd);
      ::close(fd);
    }
  }
  flushConsole(kConsoleFlushBound);
}

void closeLogFileFromSignal() noexcept {
  int fd = logFileFd.exchange(-1);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

void logRawFromSignal(const char* text, size_t length) noexcept {
  int fd = logFileFd.load();
  if (fd < 0) {
    writeConsoleFromSignal(STDERR_FILENO, text, length);
    return;
  }
  writeAllFd(fd, text, length);
  writeConsoleFromSignal(STDOUT_FILENO, text, length);
}

void logBacktraceFromSignal(void* const* frames, int count) noexcept {
  int fd = logFileFd.load();
  if (fd >= 0) ::backtrace_symbols_fd(frames, count, fd);
  const int console = fd >= 0 ? STDOUT_FILENO : STDERR_FILENO;
  if (consoleReadyFromSignal(console)) ::backtrace_symbols_fd(frames, count, console);
}

void setLogObserverForTesting(std::function<void(std::string_view)> newObserver) {
  std::lock_guard lock(logMutex);
  observer = std::move(newObserver);
}

}  // namespace corvane
