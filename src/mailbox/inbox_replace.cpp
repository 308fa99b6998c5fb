#include "mailbox/inbox_replace.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "common/paths.h"
#include "common/unique_fd.h"

namespace corvane {

namespace {

std::atomic<bool> renameOverOnly{false};

int64_t nanosOf(const timespec& at) { return static_cast<int64_t>(at.tv_sec) * 1'000'000'000 + at.tv_nsec; }

std::optional<std::string> writeAllTo(int fd, std::string_view text, const std::string& path) {
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return "write " + path + ": " + errnoText(errno);
    }
    done += static_cast<size_t>(n);
  }
  return std::nullopt;
}

}  // namespace

void setInboxRenameOverForBenchmarks(bool renameOver) { renameOverOnly.store(renameOver); }

FileIdentity identityOf(const struct stat& st) {
  return FileIdentity{st.st_dev, st.st_ino, st.st_size, nanosOf(st.st_mtim), nanosOf(st.st_ctim), st.st_mode};
}

std::optional<FileIdentity> identityOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return identityOf(st);
}

InboxReplacement replaceInboxFile(const std::string& tempPath, const std::string& inboxPath, std::string_view text,
                                  bool inboxIsRegular) {
  InboxReplacement result;
  UniqueFd file(::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!file) {
    result.failure = InboxReplacement::Failure::write;
    result.reason = "open " + tempPath + ": " + errnoText(errno);
    return result;
  }
  if (auto error = writeAllTo(file.get(), text, tempPath)) {
    result.failure = InboxReplacement::Failure::write;
    result.reason = *error;
    ::unlink(tempPath.c_str());
    return result;
  }

  bool swapped = false;
  if (inboxIsRegular && !renameOverOnly.load(std::memory_order_relaxed)) {
    if (::renameat2(AT_FDCWD, tempPath.c_str(), AT_FDCWD, inboxPath.c_str(), RENAME_EXCHANGE) == 0) {
      swapped = true;
      // The temporary name now holds the old inbox; a reader that has it open keeps it.
      if (::unlink(tempPath.c_str()) != 0 && errno == EISDIR) {
        // A folder was put there since we looked: give the inbox's name back to it.
        ::renameat2(AT_FDCWD, tempPath.c_str(), AT_FDCWD, inboxPath.c_str(), RENAME_EXCHANGE);
        ::unlink(tempPath.c_str());
        result.failure = InboxReplacement::Failure::replace;
        result.reason = std::strerror(EISDIR);
        return result;
      }
    }
  }
  if (!swapped && ::rename(tempPath.c_str(), inboxPath.c_str()) != 0) {
    result.failure = InboxReplacement::Failure::replace;
    result.reason = std::strerror(errno);
    ::unlink(tempPath.c_str());
    return result;
  }
  struct stat st {};
  if (::fstat(file.get(), &st) == 0) result.written = identityOf(st);
  return result;
}

}  // namespace corvane
