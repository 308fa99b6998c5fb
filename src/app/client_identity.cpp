/*
 * Gives the process its persistent client token and a per-run instance id. The token is read from
 * a file beside the executable, with surrounding whitespace trimmed. When that file cannot be read
 * or holds only whitespace, a new random hex token is written to it with owner-only permissions.
 */
#include "app/client_identity.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <string_view>

#include "common/clock.h"
#include "common/paths.h"
#include "common/random_hex.h"

namespace corvane {

namespace {
std::string_view trimmed(std::string_view text) {
  const char* space = " \t\r\n\f\v";
  auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  // The length runs from the first to the last non-space character inclusive: for "  ab \n" first
  // is 2 and last is 3, so the result is "ab".
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}
}  // namespace

Result<std::string> loadOrCreateClientToken() {
  auto dir = executableDir();
  if (!dir) return dir.error();
  return loadOrCreateClientTokenAt(joinPath({*dir, ".corvane.client"}));
}

Result<std::string> loadOrCreateClientTokenAt(const std::string& path) {
  // A read failure and a whitespace-only file both fall through to making a new token, which
  // overwrites the file.
  if (auto existing = readFile(path); existing && !trimmed(*existing).empty()) {
    return std::string(trimmed(*existing));
  }
  auto token = randomHex(32);
  if (!token) return token.error();
  if (auto err = writeFile(path, *token, 0600)) return *err;
  // A file that already existed keeps its mode on truncation; the token is a secret.
  ::chmod(path.c_str(), 0600);
  return token;
}

std::string generateRuntimeInstanceID() {
  if (auto id = randomHex(8)) return *id;
  // When no random bytes can be had, the current Unix time in nanoseconds, in hex, is used
  // instead, so the call still returns an id.
  return fmt::format("{:x}", unixNanos());
}

}  // namespace corvane
