/*
 * Converts a host's wire-form session state into a SessionState and back, and checks the bounds on
 * what may be stored. parseSessionState reads each track leniently through trackFromWire, then
 * calls sessionStateBoundsError. That check serializes the state again with sessionStateToWire to
 * measure it, so the size bound always applies to the relay's own wire form. Times missing from
 * the wire default to the caller's nowSeconds.
 */
#include "relay/session_state.h"

#include <algorithm>
#include <cmath>

#include "common/dynamic_readers.h"

namespace corvane::relay {

namespace {

// A missing volume reads as 1, and a NaN or infinite one also becomes 1; finite values are
// clamped, so 1.7 becomes 1.0 and -0.2 becomes 0.0.
double clampedVolume(const json::Value& object) {
  double volume = getFloat64Value(object, "volume", 1);
  return std::isfinite(volume) ? std::clamp(volume, 0.0, 1.0) : 1.0;
}

// An empty or missing event_type falls back to "play". start_at_ms and offset_ms default to 0,
// which marks the track as not playing, and updated_at defaults to nowSeconds.
SessionTrack trackFromWire(const json::Value& raw, int64_t nowSeconds) {
  SessionTrack track;
  track.assetId = getStringValue(raw, "asset_id");
  track.assetHash = getStringValue(raw, "asset_hash");
  track.relativePath = getStringValue(raw, "relative_path");
  std::string eventType = getStringValue(raw, "event_type");
  track.eventType = eventType.empty() ? "play" : eventType;
  track.startAtMs = getInt64Value(raw, "start_at_ms", 0);
  track.offsetMs = getInt64Value(raw, "offset_ms", 0);
  track.loop = getBoolValue(raw, "loop");
  track.volume = clampedVolume(raw);
  track.updatedAt = getInt64Value(raw, "updated_at", nowSeconds);
  return track;
}

}  // namespace

// The bound is on bytes, not characters: a 1024-byte text passes and a 1025-byte text fails.
Status textBoundsError(std::string_view key, std::string_view text) {
  if (text.size() <= kMaxSessionTextBytes) return std::nullopt;
  return Error{std::string(key) + " is longer than " + std::to_string(kMaxSessionTextBytes) + " bytes"};
}

Result<SessionState> parseSessionState(const json::Value& wire, int64_t nowSeconds) {
  if (!wire.is_object()) return Error{"state must be an object"};
  SessionState state;
  state.updatedAt = getInt64Value(wire, "updated_at", nowSeconds);
  // A "tracks" member that is missing or not an object is ignored rather than refused, which
  // leaves the state with no tracks.
  const json::Value* tracks = field(wire, "tracks");
  if (tracks && tracks->is_object()) {
    // Counts raw members, including non-objects the loop later skips, so 257 members are refused
    // even if one of them would have been dropped.
    if (tracks->size() > kMaxSessionTracks) {
      return Error{"state holds more than " + std::to_string(kMaxSessionTracks) + " tracks"};
    }
    for (const auto& [id, raw] : tracks->items()) {
      if (!raw.is_object()) continue;
      state.tracks[id] = trackFromWire(raw, nowSeconds);
    }
  }
  // Empty ids, text lengths and the total size can only be checked once every track has been read.
  if (auto error = sessionStateBoundsError(state)) return *error;
  return state;
}

json::Value sessionStateToWire(const SessionState& state) {
  json::Value tracks = json::Value::object();
  for (const auto& [id, track] : state.tracks) {
    tracks[id] = json::Value{{"asset_id", track.assetId},       {"asset_hash", track.assetHash},
                             {"relative_path", track.relativePath}, {"event_type", track.eventType},
                             {"start_at_ms", track.startAtMs},   {"offset_ms", track.offsetMs},
                             {"loop", track.loop},               {"volume", track.volume},
                             {"updated_at", track.updatedAt}};
  }
  return json::Value{{"tracks", std::move(tracks)}, {"updated_at", state.updatedAt}};
}

// Cheap checks run first; the size check comes last because it must serialize the whole state. An
// empty id can come from a JSON key "".
Status sessionStateBoundsError(const SessionState& state) {
  if (state.tracks.size() > kMaxSessionTracks) {
    return Error{"state holds more than " + std::to_string(kMaxSessionTracks) + " tracks"};
  }
  for (const auto& [id, track] : state.tracks) {
    if (id.empty()) return Error{"a track id is empty"};
    for (auto [key, text] : {std::pair<std::string_view, std::string_view>{"track_id", id},
                             {"asset_id", track.assetId},
                             {"asset_hash", track.assetHash},
                             {"relative_path", track.relativePath},
                             {"event_type", track.eventType}}) {
      if (auto error = textBoundsError(key, text)) return error;
    }
  }
  // Measures the dump of the relay's wire form, not the bytes the host sent, so skipped non-object
  // members do not count toward the bound.
  if (json::dump(sessionStateToWire(state)).size() > kMaxSessionStateBytes) {
    return Error{"state is larger than " + std::to_string(kMaxSessionStateBytes) + " bytes"};
  }
  return std::nullopt;
}

}  // namespace corvane::relay
