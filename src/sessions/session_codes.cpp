/*
 * Puts session codes and modes into one normal form and compares strings ignoring ASCII case. Each
 * character reaches std::tolower or std::toupper as unsigned char, so bytes above 127 are never
 * passed as negative values. sameSessionCode tries the ten-character form first and falls back to
 * trimmed case-insensitive equality.
 */
#include "sessions/session_codes.h"

#include <algorithm>
#include <cctype>

#include "common/dynamic_readers.h"

namespace corvane {

std::string asciiLowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

std::string normalizeSessionCode(std::string_view value) {
  std::string kept;
  for (unsigned char c : trimSpace(value)) {
    if (c == ' ' || c == '-') continue;
    kept.push_back(static_cast<char>(std::toupper(c)));
  }
  // For example " abcde 12345 " keeps ten characters and becomes "ABCDE-12345"; nine or eleven
  // characters give the empty string.
  if (kept.size() != 10) return {};
  return kept.substr(0, 5) + "-" + kept.substr(5);
}

std::string normalizeSessionMode(std::string_view value) {
  std::string mode = asciiLowered(trimSpace(value));
  return mode == "host" || mode == "client" ? mode : std::string{};
}

bool sameSessionCode(std::string_view a, std::string_view b) {
  const std::string na = normalizeSessionCode(a);
  const std::string nb = normalizeSessionCode(b);
  if (!na.empty() && !nb.empty()) return na == nb;
  return equalsIgnoringCase(trimSpace(a), trimSpace(b));
}

}  // namespace corvane
