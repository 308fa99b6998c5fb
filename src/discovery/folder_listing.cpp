#include "discovery/folder_listing.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/paths.h"

namespace corvane {

namespace {

// d_type is the entry itself (never the link target); lstat covers file systems
// that do not fill it in.
bool entryIsFolder(const std::string& parent, const dirent& entry) {
  if (entry.d_type == DT_DIR) return true;
  if (entry.d_type != DT_UNKNOWN) return false;
  struct stat st {};
  if (::lstat(joinPath({parent, entry.d_name}).c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode);
}

}  // namespace

Result<std::vector<std::string>> listSubfolders(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return Error{"open " + path + ": " + errnoText(errno)};

  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) break;
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    if (entryIsFolder(path, *entry)) names.emplace_back(entry->d_name);
  }
  const int readError = errno;
  ::closedir(dir);
  if (readError != 0) return Error{"readdirent " + path + ": " + errnoText(readError)};

  // std::string compares as unsigned bytes, which is the order the scan promises.
  std::sort(names.begin(), names.end());
  return names;
}

bool reportedMissing(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace corvane
