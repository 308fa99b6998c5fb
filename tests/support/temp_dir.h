#pragma once
// A fresh folder under /tmp, removed with everything in it when the object goes.
#include <string>

namespace corvane::testing {

class TempDir {
 public:
  /// Created with mode 0755 so a daemon running under another uid can reach it.
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  /// path() joined with `relative`.
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

/// Writes `content` to `path`, creating parent folders; aborts the test binary on failure.
void writeText(const std::string& path, const std::string& content);
/// Whole file, or "" when it cannot be read.
std::string readText(const std::string& path);

}  // namespace corvane::testing
