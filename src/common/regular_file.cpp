#include "common/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "common/paths.h"

namespace corvane {

namespace {

Error notRegular(const std::string& path) { return Error{path + " is not a regular file"}; }

}  // namespace

Result<UniqueFd> openRegularFile(const std::string& path, bool followLinks, FileReadProblem* problem) {
  FileReadProblem ignored;
  if (!problem) problem = &ignored;
  // Looked at before opening, so that a device behind a link is never opened at all
  // (opening one can have effects of its own); the descriptor is checked again below,
  // which is what makes the check and the read one file.
  struct stat before {};
  const int looked = followLinks ? ::stat(path.c_str(), &before) : ::lstat(path.c_str(), &before);
  if (looked == 0 && S_ISLNK(before.st_mode)) {
    *problem = FileReadProblem::Refused;
    return Error{path + " is a symbolic link"};
  }
  if (looked == 0 && !S_ISREG(before.st_mode)) {
    *problem = FileReadProblem::Refused;
    return notRegular(path);
  }
  // O_NONBLOCK: a FIFO put there since the look opens at once instead of waiting for a writer.
  const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW);
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) {
    const int err = errno;
    if (err == ELOOP && !followLinks) {
      *problem = FileReadProblem::Refused;
      return Error{path + " is a symbolic link"};
    }
    // A socket cannot be opened at all.
    if (err == ENXIO) {
      *problem = FileReadProblem::Refused;
      return notRegular(path);
    }
    *problem = err == ENOENT ? FileReadProblem::Missing : FileReadProblem::Failed;
    return Error{"open " + path + ": " + errnoText(err)};
  }
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) {
    *problem = FileReadProblem::Failed;
    return Error{"stat " + path + ": " + errnoText(errno)};
  }
  if (!S_ISREG(opened.st_mode)) {
    *problem = FileReadProblem::Refused;
    return notRegular(path);
  }
  *problem = FileReadProblem::None;
  return fd;
}

Result<std::string> readOpenRegularFile(int fd, const std::string& path, size_t maxBytes, FileReadProblem* problem) {
  FileReadProblem ignored;
  if (!problem) problem = &ignored;
  // A file that says it is too large is refused unread (a sparse gigabyte costs nothing
  // to make); the read below still stops at the cap for one that grows meanwhile.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0 && static_cast<uint64_t>(st.st_size) > maxBytes) {
    *problem = FileReadProblem::Refused;
    return Error{path + " is larger than " + std::to_string(maxBytes) + " bytes"};
  }
  std::string content;
  char chunk[65536];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, chunk, sizeof chunk, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      *problem = FileReadProblem::Failed;
      return Error{"read " + path + ": " + errnoText(errno)};
    }
    if (n == 0) break;
    if (content.size() + static_cast<size_t>(n) > maxBytes) {
      *problem = FileReadProblem::Refused;
      return Error{path + " is larger than " + std::to_string(maxBytes) + " bytes"};
    }
    content.append(chunk, static_cast<size_t>(n));
    at += n;
  }
  *problem = FileReadProblem::None;
  return content;
}

Result<std::string> readRegularFile(const std::string& path, const RegularFileRead& read, FileReadProblem* problem) {
  FileReadProblem ignored;
  if (!problem) problem = &ignored;
  auto fd = openRegularFile(path, read.followLinks, problem);
  if (!fd) return fd.error();
  return readOpenRegularFile(fd->get(), path, read.maxBytes, problem);
}

}  // namespace corvane
