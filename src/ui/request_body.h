#pragma once
// The API's request bodies: only the first JSON value of a body is read (what follows
// it is ignored), keys match without regard to letter case, unknown keys are ignored.
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace corvane::ui {

/// The text of the first JSON value in `body` (leading whitespace skipped). An object or
/// array ends at its matching bracket; any other value runs to the end of the body.
/// Empty when an object or array is never closed or the body holds only whitespace.
std::string_view firstJsonValue(std::string_view body);

struct ModeBody {
  std::string mode;
  std::string joinCode;
};
/// {"mode": string, "join_code": string}; fails on an empty body, text that is not
/// JSON, a value that is not an object (null included) or a member of the wrong type.
Result<ModeBody> decodeModeBody(std::string_view body);

/// {"muted": bool}: the wanted state, or nullopt when the body does not give one
/// (no body, not JSON, "muted" missing, null or not a boolean).
std::optional<bool> decodeMuteBody(std::string_view body);

}  // namespace corvane::ui
