/*
 * Writes fixture folders, files and links, aborting on the first failure, and records which
 * folders must end up writable. settlePermissions then fixes all modes in one pass after the tree
 * is complete.
 */
#include "fake_tree.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "common/paths.h"

namespace fs = std::filesystem;

namespace corvane::testing {

void fixtureFailure(const std::string& message) {
  std::fprintf(stderr, "fake install: %s\n", message.c_str());
  // abort rather than an exception, so no test goes on with a half-built tree.
  std::abort();
}

void FakeTree::folder(const std::string& path) {
  std::error_code error;
  fs::create_directories(path, error);
  if (error) fixtureFailure("create " + path + ": " + error.message());
}

void FakeTree::writableFolder(const std::string& path) {
  folder(path);
  writable_.push_back(path);
}

void FakeTree::file(const std::string& path, const std::string& content) {
  folder(fs::path(path).parent_path().string());
  // Files start as 0644 with their parent folders created first.
  if (auto error = writeFile(path, content, 0644)) fixtureFailure(error->message);
}

void FakeTree::link(const std::string& target, const std::string& path) {
  folder(fs::path(path).parent_path().string());
  std::error_code error;
  // The target is stored as given, so a relative one such as "Alpha" resolves against the link's
  // own folder.
  fs::create_symlink(target, path, error);
  if (error) fixtureFailure("link " + path + ": " + error.message());
}

namespace {

void setMode(const fs::path& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) fixtureFailure("chmod " + path.string());
}

}  // namespace

void FakeTree::settlePermissions(const std::vector<std::string>& roots) const {
  // The umask must not decide what the daemon's uid can reach.
  for (const auto& root : roots) {
    setMode(root, 0755);
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::end(it);
         it.increment(error)) {
      // symlink_status keeps the walk from following links; a chmod through a link would change
      // its target.
      const auto status = it->symlink_status();
      if (fs::is_symlink(status)) continue;
      setMode(it->path(), fs::is_directory(status) ? 0755 : 0644);
    }
    if (error) fixtureFailure("walk " + root + ": " + error.message());
  }
  // Applied after the walk, which would otherwise reset these folders to 0755.
  for (const auto& path : writable_) setMode(path, 0777);
}

}  // namespace corvane::testing
