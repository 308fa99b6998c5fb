#pragma once
// The track events a host broadcasts to its session: checked and normalised into the
// event members receive (the relay sets "start_at_ms"), and applied to the stored state
// the same way the host applies them to its own.
#include <cstdint>

#include "common/error.h"
#include "common/json.h"
#include "relay/session_state.h"

namespace corvane::relay {

/// The longest lead time a host may give its members before a track starts.
inline constexpr int64_t kMaxBroadcastDelayMs = 60000;

/// The event to relay for a host's `event` at the relay's time `nowMs`:
///  - "type": "play", "pause", "stop" or "stop_all" (trimmed, lower-cased);
///  - "track_id" for all but stop_all (required);
///  - play: "asset_id", "asset_hash", "relative_path", "offset_ms" (0 or more),
///    "loop", "volume" (0..1), "delay_ms" (0..60000) and "start_at_ms" = nowMs + delay;
///  - pause: "offset_ms" (0 or more);
///  - every other type: "start_at_ms" = nowMs, the time the host sent it.
/// Other keys of `event` are not passed on.
Result<json::Value> relayedEvent(const json::Value& event, int64_t nowMs);

/// `state` after a relayed event: play stores the track ("event_type" "play"), pause
/// marks a known track paused at the event's offset ("start_at_ms" 0), stop removes it,
/// stop_all removes every track. Fails, changing nothing, when the result breaks a bound.
Result<SessionState> stateAfterEvent(const SessionState& state, const json::Value& relayed, int64_t nowMs);

}  // namespace corvane::relay
