#include "common/log.h"

#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>

#include "common/paths.h"

namespace corvane {

namespace {

std::mutex logMutex;
std::atomic<int> logFileFd{-1};
std::function<void(std::string_view)> observer;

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

}  // namespace

void configureLogging() {
  auto dir = executableDir();
  if (!dir) return;
  int fd = ::open(joinPath({*dir, "corvane.log"}).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::lock_guard lock(logMutex);
  int old = logFileFd.exchange(fd);
  if (old >= 0) ::close(old);
}

void logLine(std::string_view message) {
  std::string line = timestampPrefix();
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');

  std::lock_guard lock(logMutex);
  if (observer) observer(line);
  int fd = logFileFd.load();
  if (fd < 0) {
    writeAllFd(STDERR_FILENO, line.data(), line.size());
    return;
  }
  // The file only gets lines that reached standard output first.
  if (writeAllFd(STDOUT_FILENO, line.data(), line.size())) writeAllFd(fd, line.data(), line.size());
}

void closeLogFile() {
  std::lock_guard lock(logMutex);
  int fd = logFileFd.exchange(-1);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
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
    writeAllFd(STDERR_FILENO, text, length);
    return;
  }
  if (writeAllFd(STDOUT_FILENO, text, length)) writeAllFd(fd, text, length);
}

void logBacktraceFromSignal(void* const* frames, int count) noexcept {
  int fd = logFileFd.load();
  if (fd < 0) {
    ::backtrace_symbols_fd(frames, count, STDERR_FILENO);
    return;
  }
  ::backtrace_symbols_fd(frames, count, STDOUT_FILENO);
  ::backtrace_symbols_fd(frames, count, fd);
}

void setLogObserverForTesting(std::function<void(std::string_view)> newObserver) {
  std::lock_guard lock(logMutex);
  observer = std::move(newObserver);
}

}  // namespace corvane
