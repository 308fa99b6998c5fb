/*
 * Reads the system wall clock and gives whole seconds, milliseconds or nanoseconds since the Unix
 * epoch, truncated toward zero by duration_cast.
 */
#include "common/clock.h"

#include <chrono>

namespace corvane {

namespace {
template <typename Unit>
int64_t sinceEpoch() {
  return std::chrono::duration_cast<Unit>(std::chrono::system_clock::now().time_since_epoch()).count();
}
}  // namespace

int64_t unixSeconds() { return sinceEpoch<std::chrono::seconds>(); }
int64_t unixMillis() { return sinceEpoch<std::chrono::milliseconds>(); }
int64_t unixNanos() { return sinceEpoch<std::chrono::nanoseconds>(); }

}  // namespace corvane
