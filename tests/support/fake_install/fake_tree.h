#pragma once
// Writing a folder tree for fixtures: folders, files and links, with permissions that
// let a daemon running under another uid read everything and write where it must.
#include <string>
#include <vector>

namespace corvane::testing {

class FakeTree {
 public:
  /// Creates `path` and its parents.
  void folder(const std::string& path);
  /// A folder any uid may write (the daemon's data folders).
  void writableFolder(const std::string& path);
  /// Writes `content` to `path`, creating parent folders.
  void file(const std::string& path, const std::string& content);
  /// A symbolic link at `path` pointing to `target`.
  void link(const std::string& target, const std::string& path);

  /// Every folder under each of `roots` (and the root itself) 0755, every file 0644,
  /// links left alone; then the writable folders 0777. Call after everything is written.
  void settlePermissions(const std::vector<std::string>& roots) const;

 private:
  std::vector<std::string> writable_;
};

/// Prints the message and aborts: a fixture that cannot be built makes every test moot.
[[noreturn]] void fixtureFailure(const std::string& message);

}  // namespace corvane::testing
