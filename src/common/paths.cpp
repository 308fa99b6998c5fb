/*
 * Gathers the file-system helpers the rest of the program shares: finding the running executable
 * through /proc/self/exe, cleaning and joining paths by text alone, finding the user's home,
 * reading whole files, and writing files either in place or through an fsynced temporary renamed
 * over the target. Errors come back as Error text that names the call, the path and strerror's
 * text. joinPath cleans through cleanPath, readFile reads through readOpenFile, and both writers
 * share the writeAll loop.
 */
#include "common/paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace corvane {

std::string errnoText(int err) { return std::strerror(err); }

Result<std::string> executablePath() {
  std::string buffer(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n < 0) return Error{"readlink /proc/self/exe: " + errnoText(errno)};
  // readlink neither terminates nor reports truncation, so a result that fills all 4096 bytes may
  // be cut short and is refused instead.
  if (static_cast<size_t>(n) == buffer.size()) return Error{"readlink /proc/self/exe: path too long"};
  buffer.resize(static_cast<size_t>(n));
  return buffer;
}

Result<std::string> executableDir() {
  auto exe = executablePath();
  if (!exe) return exe.error();
  // Worked: "/usr/bin/corvane" gives "/usr/bin"; "/corvane" has its slash at 0 and gives "/"
  // rather than an empty string.
  auto slash = exe->rfind('/');
  if (slash == std::string::npos) return std::string(".");
  if (slash == 0) return std::string("/");
  return exe->substr(0, slash);
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t pos = 0;
  // The <= lets the text after the last slash be read as a part; "a/b/" ends with an empty part
  // that is skipped.
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view part = path.substr(pos, next - pos);
    pos = next + 1;
    if (part.empty() || part == ".") continue;
    // ".." removes the previous real part; at the root it is dropped ("/.." gives "/"), while a
    // relative path keeps it ("../a/.." gives "..").
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string joinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (auto part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  // Empty parts are skipped, so {"", "a", ""} gives "a"; when every part is empty the result is ""
  // rather than cleanPath's ".".
  return joined.empty() ? std::string() : cleanPath(joined);
}

Result<std::string> homeDirectory() {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r can return 0 with found left null when no entry exists; that case and an empty
  // pw_dir both fall through to $HOME.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir) {
    return std::string(found->pw_dir);
  }
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
  return Error{"user: unknown userid " + std::to_string(::getuid()) + " and $HOME is not defined"};
}

bool pathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Result<std::string> readOpenFile(int fd, const std::string& path, int* errnoOut) {
  std::string content;
  char chunk[65536];
  // pread starts at offset 0 whatever the descriptor's current offset and leaves that offset
  // unchanged; EINTR retries the same offset.
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd, chunk, sizeof chunk, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      if (errnoOut) *errnoOut = err;
      return Error{"read " + path + ": " + errnoText(err)};
    }
    if (n == 0) break;
    content.append(chunk, static_cast<size_t>(n));
    at += n;
  }
  // Success sets errnoOut to 0, so the caller can tell success from failure by its value alone.
  if (errnoOut) *errnoOut = 0;
  return content;
}

Result<std::string> readFile(const std::string& path, int* errnoOut) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (errnoOut) *errnoOut = err;
    return Error{"open " + path + ": " + errnoText(err)};
  }
  auto content = readOpenFile(fd, path, errnoOut);
  ::close(fd);
  return content;
}

namespace {
Status writeAll(int fd, std::string_view content, const std::string& path) {
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{"write " + path + ": " + errnoText(errno)};
    }
    done += static_cast<size_t>(n);
  }
  return std::nullopt;
}
}  // namespace

Status writeFile(const std::string& path, std::string_view content, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Error{"open " + path + ": " + errnoText(errno)};
  Status status = writeAll(fd, content, path);
  // A close error is reported only when the writes succeeded, so the first failure is the one
  // returned.
  if (::close(fd) != 0 && !status) status = Error{"close " + path + ": " + errnoText(errno)};
  return status;
}

Status replaceFileAtomically(const std::string& path, std::string_view content, mode_t mode,
                             const std::string& tmpPath) {
  const std::string tmp = tmpPath.empty() ? path + ".tmp" : tmpPath;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Error{"open " + tmp + ": " + errnoText(errno)};
  Status status = writeAll(fd, content, tmp);
  // fsync comes before rename so the new content is on disk before it replaces the old file; any
  // failure removes the temporary and leaves path as it was.
  if (!status && ::fsync(fd) != 0) status = Error{"fsync " + tmp + ": " + errnoText(errno)};
  if (::close(fd) != 0 && !status) status = Error{"close " + tmp + ": " + errnoText(errno)};
  if (status) {
    ::unlink(tmp.c_str());
    return status;
  }
  // rename swaps the file in one step, so readers see either the whole old content or the whole
  // new content.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error error{"rename " + tmp + " " + path + ": " + errnoText(errno)};
    ::unlink(tmp.c_str());
    return error;
  }
  return std::nullopt;
}

}  // namespace corvane
