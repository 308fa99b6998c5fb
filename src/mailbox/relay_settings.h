#pragma once
// Where the relay server lives: a setting, not a constant.
#include <string>

namespace corvane {

/// The relay base URL (scheme and host, no trailing path): the first line of
/// "corvane_relay_url.txt" beside the executable, trimmed, when that file exists and
/// the line is not blank; otherwise the URL built into the program. Read it once at start.
std::string relayBaseUrl();

/// The same rule for an explicit folder (the executable's folder in production).
std::string relayBaseUrlIn(const std::string& folder);

/// The URL built into the program.
std::string builtInRelayUrl();

}  // namespace corvane
