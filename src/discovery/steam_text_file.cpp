#include "discovery/steam_text_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace corvane {

SteamTextLines::SteamTextLines(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}

SteamTextLines::~SteamTextLines() {
  if (fd_ >= 0) ::close(fd_);
}

bool SteamTextLines::fill() {
  char chunk[16384];
  for (;;) {
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // end of file, or an error that ends the reading alike
    pending_.append(chunk, static_cast<size_t>(n));
    return true;
  }
}

bool SteamTextLines::next(std::string& line) {
  if (fd_ < 0 || atEnd_) return false;
  size_t searchFrom = 0;
  for (;;) {
    const size_t newline = pending_.find('\n', searchFrom);
    if (newline != std::string::npos) {
      if (newline + 1 > kMaxLineWithEnd) break;
      line.assign(pending_, 0, newline);
      pending_.erase(0, newline + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return true;
    }
    // No line end yet: a line this long cannot fit once its "\n" arrives.
    if (pending_.size() >= kMaxLineWithEnd) break;
    searchFrom = pending_.size();
    if (!fill()) {
      atEnd_ = true;
      if (pending_.empty()) return false;
      line = std::move(pending_);
      pending_.clear();
      if (line.back() == '\r') line.pop_back();
      return true;
    }
  }
  atEnd_ = true;
  pending_.clear();
  return false;
}

namespace {

bool isPatternSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\n'; }

}  // namespace

std::optional<std::string> quotedValueAfterKey(std::string_view line, std::string_view key) {
  // Built by appending: g++ 12 at -O2 reports a false overlap (-Wrestrict) for
  // "\"" + std::string(key), which -Werror turns into a failed optimised build.
  std::string quotedKey;
  quotedKey.reserve(key.size() + 2);
  quotedKey.push_back('"');
  quotedKey.append(key);
  quotedKey.push_back('"');
  // Whitespace and the value cannot hold a double quote, so at each place the quoted
  // key starts there is exactly one way to match; the first place that works wins.
  for (size_t start = line.find(quotedKey); start != std::string_view::npos;
       start = line.find(quotedKey, start + 1)) {
    size_t pos = start + quotedKey.size();
    const size_t spaceStart = pos;
    while (pos < line.size() && isPatternSpace(line[pos])) ++pos;
    if (pos == spaceStart || pos >= line.size() || line[pos] != '"') continue;
    const size_t valueStart = pos + 1;
    const size_t valueEnd = line.find('"', valueStart);
    if (valueEnd == std::string_view::npos || valueEnd == valueStart) continue;
    return std::string(line.substr(valueStart, valueEnd - valueStart));
  }
  return std::nullopt;
}

std::string foldDoubledBackslashes(std::string_view text) {
  std::string folded;
  folded.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    folded.push_back(text[i]);
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') ++i;
  }
  return folded;
}

}  // namespace corvane
