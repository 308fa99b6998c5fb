#pragma once

namespace corvane::discovery {

/// Build-time switch for extra diagnostic lines; always off in shipped builds.
inline constexpr bool isDebug = false;

}  // namespace corvane::discovery
