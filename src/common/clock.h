#pragma once
// Wall-clock readings for what the protocol carries as Unix time.
#include <cstdint>

namespace corvane {

int64_t unixSeconds();
int64_t unixMillis();
int64_t unixNanos();

}  // namespace corvane
