#pragma once
// The relay's stamp on each relayed message: "bridge_event_id" and "server_timestamp".
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.h"
#include "relay/event_store.h"

namespace corvane::relay {

inline constexpr std::string_view kEventIdKey = "bridge_event_id";
inline constexpr std::string_view kTimestampKey = "server_timestamp";

/// Stamps a message given as compact JSON text (json::compactRaw form). An object keeps
/// its own text and key order; any "bridge_event_id" or "server_timestamp" it carried
/// (in any letter case) is replaced by the relay's, written last. Any other JSON value
/// is relayed as it is: it has no keys to carry a stamp, and the envelope's
/// "last_event_id" still moves the client past it.
std::string stampMessage(std::string_view compactMessage, int64_t eventId, int64_t serverTimestamp);

/// An object the relay built itself, stamped and written with sorted keys.
std::string stampBuiltEvent(json::Value event, int64_t eventId, int64_t serverTimestamp);

/// A new event's text with its number and stamp, the one way every store renders.
std::string renderEvent(const NewEvent& event, int64_t eventId, int64_t serverTimestamp);

}  // namespace corvane::relay
