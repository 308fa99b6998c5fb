#include "app/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "app/process_exists_linux.h"
#include "common/clock.h"
#include "common/json.h"
#include "common/log.h"
#include "common/paths.h"

namespace corvane {

namespace {

// Kept as plain storage so the fault handler can release the lock without allocating.
char lockFilePath[4096];
std::atomic<int> lockFile{-1};

// Serialises taking and recovering the lock among copies in one folder. Without it,
// two copies judging the same stale lock could both get through: the later one
// would delete the lock the earlier one had just created. The lock file itself and
// its staleness rules stay as they are; the folder's advisory lock is released when
// the attempt ends (or the process dies).
class FolderGuard {
 public:
  explicit FolderGuard(const std::string& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~FolderGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderGuard(const FolderGuard&) = delete;
  FolderGuard& operator=(const FolderGuard&) = delete;

 private:
  int fd_;
};

int createExclusive(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
}

}  // namespace

bool createLockFile() {
  auto exe = executablePath();
  if (!exe) {
    logLine("Failed to get executable path: " + exe.error().message);
    return false;
  }
  auto slash = exe->rfind('/');
  return createLockFileIn(slash == std::string::npos ? "." : exe->substr(0, slash), *exe);
}

bool createLockFileIn(const std::string& dir, const std::string& exePath) {
  const std::string path = joinPath({dir, ".corvane.lock"});
  std::strncpy(lockFilePath, path.c_str(), sizeof lockFilePath - 1);

  FolderGuard guard(dir);
  int fd = createExclusive(path);
  if (fd < 0) {
    if (errno != EEXIST) {
      logf("Failed to create lock file: open {}: {}\n", path, errnoText(errno));
      return false;
    }
    if (!tryRecoverStaleLock(path)) return false;
    fd = createExclusive(path);
    if (fd < 0) {
      if (errno == EEXIST) return false;
      logf("Failed to recreate lock file: open {}: {}\n", path, errnoText(errno));
      return false;
    }
  }
  if (auto err = writeLockFileState(fd, exePath)) {
    logf("Failed to write lock file metadata: {}\n", err->message);
    ::close(fd);
    ::unlink(path.c_str());
    return false;
  }
  lockFile.store(fd);
  return true;
}

Status writeLockFileState(int fd, const std::string& exePath) {
  const int64_t pid = ::getpid();
  const int64_t createdAt = unixSeconds();
  if (::lseek(fd, 0, SEEK_SET) < 0 || ::ftruncate(fd, 0) != 0) return Error{errnoText(errno)};
  // Keys in record order (pid, created_at, executable), not sorted.
  std::string record = "{\"pid\":" + std::to_string(pid) + ",\"created_at\":" + std::to_string(createdAt);
  if (!exePath.empty()) record += ",\"executable\":" + json::escapeString(exePath);
  record += "}";
  size_t written = 0;
  while (written < record.size()) {
    ssize_t n = ::write(fd, record.data() + written, record.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{errnoText(errno)};
    }
    written += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return Error{errnoText(errno)};
  return std::nullopt;
}

bool tryRecoverStaleLock(const std::string& path) {
  int readErrno = 0;
  auto content = readFile(path, &readErrno);
  if (!content) {
    if (readErrno == ENOENT) return true;
    logf("Failed to read existing lock file: {}\n", errnoText(readErrno));
    return false;
  }
  // Held only when the text is a valid record with a positive pid of a live process.
  int64_t pid = 0;
  json::RecordReader record(*content);
  record.int64("pid", pid);
  if (!record.error() && pid > 0 && pid <= INT32_MAX && processExists(static_cast<pid_t>(pid))) return false;

  logf("Removing stale lock file: {}\n", path);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    logf("Failed to remove stale lock file: {}\n", errnoText(errno));
    return false;
  }
  return true;
}

void releaseLockFile() {
  int fd = lockFile.exchange(-1);
  if (fd < 0) return;
  ::close(fd);
  ::unlink(lockFilePath);
}

void releaseLockFileFromSignal() noexcept {
  int fd = lockFile.exchange(-1);
  if (fd < 0) return;
  ::close(fd);
  ::unlink(lockFilePath);
}

}  // namespace corvane
