/*
 * Picks the relay base URL. It uses the first line of a text file in the given folder, trimmed and
 * stripped of trailing slashes, and falls back to the URL fixed at build time; relayBaseUrl
 * applies this rule to the executable's folder.
 */
#include "mailbox/relay_settings.h"

#include <string_view>

#include "common/paths.h"

#ifndef CORVANE_RELAY_URL
#error "CORVANE_RELAY_URL must be defined by the build"
#endif

namespace corvane {

namespace {

constexpr std::string_view kRelayUrlFile = "corvane_relay_url.txt";

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n\v\f";
  auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

}  // namespace

std::string builtInRelayUrl() { return CORVANE_RELAY_URL; }

std::string relayBaseUrlIn(const std::string& folder) {
  auto text = readFile(joinPath({folder, kRelayUrlFile}));
  if (!text) return builtInRelayUrl();
  std::string_view content = *text;
  // With no newline, find gives npos and the whole content is the first line.
  std::string_view firstLine = content.substr(0, content.find('\n'));
  std::string_view url = trimmed(firstLine);
  // "https://relay.example/" names the same base as without the slash; the endpoint
  // paths are appended with their own.
  while (url.size() > 1 && url.back() == '/') url.remove_suffix(1);
  // A line of only slashes, such as "///", shrinks to "/" and falls back here like a blank line.
  if (url.empty() || url == "/") return builtInRelayUrl();
  return std::string(url);
}

std::string relayBaseUrl() {
  auto dir = executableDir();
  if (!dir) return builtInRelayUrl();
  return relayBaseUrlIn(*dir);
}

}  // namespace corvane
