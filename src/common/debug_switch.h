#pragma once
// The build-time switch for extra diagnostic lines ("[Debug] ..." and a few others).
// Off in shipped builds; a developer build turns it on with -DCORVANE_IS_DEBUG=1.

#ifndef CORVANE_IS_DEBUG
#define CORVANE_IS_DEBUG 0
#endif

namespace corvane {

inline constexpr bool isDebug = CORVANE_IS_DEBUG != 0;

}  // namespace corvane
