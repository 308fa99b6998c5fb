#pragma once
// Session codes and modes in their one normal form. Every comparison of a code goes
// through sameSessionCode, so a code typed in any case or spacing finds its session.
#include <string>
#include <string_view>

namespace corvane {

/// Ten characters as "XXXXX-XXXXX" in upper case (blanks and hyphens dropped first);
/// the empty string when ten characters do not remain.
std::string normalizeSessionCode(std::string_view value);
/// "host" or "client" (trimmed, any case), else "".
std::string normalizeSessionMode(std::string_view value);
/// Two codes name the same session: equal once normalised (or equal ignoring case
/// when either does not normalise).
bool sameSessionCode(std::string_view a, std::string_view b);
/// ASCII case-insensitive equality (mod ids, paths).
bool equalsIgnoringCase(std::string_view a, std::string_view b);
std::string asciiLowered(std::string_view text);

}  // namespace corvane
