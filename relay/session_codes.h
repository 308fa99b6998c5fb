#pragma once
// Session codes: ten characters a player can read out and type, shown as two groups of
// five joined by "-" (ABCDE-FGHJK). Codes compare in that normal form.
#include <string>
#include <string_view>

#include "common/error.h"

namespace corvane::relay {

/// The characters of new codes: upper-case letters and digits without the look-alikes
/// I, O, 0 and 1. Thirty-two of them, so a random byte maps onto them without bias.
inline constexpr std::string_view kSessionCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

/// Trimmed, upper-cased, spaces and hyphens dropped; ten bytes then give "XXXXX-XXXXX",
/// anything else the empty string.
std::string normalizeSessionCode(std::string_view text);

/// A new code in normal form from the cryptographic random source.
Result<std::string> newSessionCode();

}  // namespace corvane::relay
