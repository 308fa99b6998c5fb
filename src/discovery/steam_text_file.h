#pragma once
// Steam's text files ("libraryfolders.vdf", "appmanifest_*.acf") read line by line,
// and the one pattern we look for in them: "key" <whitespace> "value".
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

/// Reads a file line by line. Lines end at "\n" and lose a trailing "\r". A line
/// that, with its line end, does not fit in 65536 bytes ends the reading there,
/// as does a read error; lines before it are still delivered.
class SteamTextLines {
 public:
  static constexpr size_t kMaxLineWithEnd = 65536;

  /// Opens `path` for reading; check `isOpen()`.
  explicit SteamTextLines(const std::string& path);
  ~SteamTextLines();
  SteamTextLines(const SteamTextLines&) = delete;
  SteamTextLines& operator=(const SteamTextLines&) = delete;

  bool isOpen() const { return fd_ >= 0; }
  /// Next line into `line`; false at the end (or when reading had to stop).
  bool next(std::string& line);

 private:
  bool fill();

  int fd_ = -1;
  bool atEnd_ = false;
  std::string pending_;
};

/// The value of the first `"key"<ws>+"value"` on the line, where <ws> is space, tab,
/// carriage return, form feed or newline and the value is one or more characters
/// other than a double quote. Nothing when the line holds no such pair.
std::optional<std::string> quotedValueAfterKey(std::string_view line, std::string_view key);

/// Each pair of backslashes becomes one (left to right, pairs do not overlap).
std::string foldDoubledBackslashes(std::string_view text);

}  // namespace corvane
