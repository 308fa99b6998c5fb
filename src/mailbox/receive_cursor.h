#pragma once
// The receive cursor (what the relay has already handed this client) and its copy in
// "corvane_receive_cursor.json" beside the executable. The relay keeps every event for
// its retention so that a client can catch up: a daemon that was stopped (or killed)
// for less than that resumes from the saved cursor and fetches what arrived meanwhile;
// a first start, or one after a longer stop, starts at "now".
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace corvane {

inline constexpr std::string_view kReceiveCursorFile = "corvane_receive_cursor.json";

/// How long corvane-relay keeps events (its --retention-seconds default). The daemon
/// cannot ask a relay for its own, so a self-hosted relay that keeps events longer is
/// treated as keeping them this long: a cursor saved longer ago is not resumed.
inline constexpr std::chrono::seconds kRelayRetention{600};

/// Where a poll starts: sent as "since" (Unix seconds, relay clock) and "since_id".
struct ReceiveCursor {
  int64_t lastServerPollTime = 0;
  int64_t lastServerEventID = 0;
  bool operator==(const ReceiveCursor&) const = default;
};

/// Writes the cursor, the relay it belongs to and the wall time (`savedAt`, Unix
/// seconds) to `path`, replacing the file atomically (temporary file, then rename).
Status saveReceiveCursor(const std::string& path, const ReceiveCursor& cursor, std::string_view relayUrl,
                         int64_t savedAt);

/// Why a saved cursor is not resumed (for the one log line at start).
enum class SavedCursorProblem { None, Missing, Unreadable, OtherRelay, TooOld };

struct LoadedReceiveCursor {
  std::optional<ReceiveCursor> cursor;  ///< present when it may be resumed
  SavedCursorProblem problem = SavedCursorProblem::None;
  std::string detail;  ///< what was wrong with an unreadable file
  int64_t ageSeconds = 0;
};

/// The cursor saved in `path` when it belongs to `relayUrl` and was saved less than
/// kRelayRetention before `now` (either way: a clock set back by more than that is
/// not trusted either). Reads only a small regular file, never blocking.
LoadedReceiveCursor loadReceiveCursor(const std::string& path, std::string_view relayUrl, int64_t now);

}  // namespace corvane
