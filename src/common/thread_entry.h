#pragma once
// The entry point of every background thread: no exception that escapes a thread's
// work may end the process. It is caught here and logged as one line; only the work
// that thread was doing stops.
#include <functional>
#include <string_view>

namespace corvane {

/// Runs `body`. An exception escaping it is logged as "<what> stopped: <error>"
/// (`what` carries the subsystem prefix, e.g. "Sender: Outbox sender for mod X")
/// and false is returned; true when `body` returned normally.
bool runGuarded(std::string_view what, const std::function<void()>& body) noexcept;

}  // namespace corvane
