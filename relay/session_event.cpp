/*
 * relayedEvent checks a host's event and builds a fresh object holding only the keys its type
 * needs, with start_at_ms stamped from the relay's clock. stateAfterEvent applies such a relayed
 * event to a copy of the session state and checks the result's bounds. stateAfterEvent reads the
 * keys relayedEvent wrote without checking them again, so it expects relayedEvent's output.
 */
#include "relay/session_event.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <string_view>

#include "common/dynamic_readers.h"

namespace corvane::relay {

namespace {

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool isKnownType(std::string_view type) {
  static constexpr std::array<std::string_view, 4> kTypes = {"play", "pause", "stop", "stop_all"};
  // The type is compared after lower-casing, so "PLAY" is accepted as "play".
  return std::find(kTypes.begin(), kTypes.end(), type) != kTypes.end();
}

}  // namespace

Result<json::Value> relayedEvent(const json::Value& event, int64_t nowMs) {
  if (!event.is_object()) return Error{"event must be an object"};
  std::string type = lowered(getStringValue(event, "type"));
  if (!isKnownType(type)) return Error{"event type must be play, pause, stop or stop_all"};
  // Every type gets the current time here; play overwrites it below with the time plus its delay.
  json::Value relayed = json::Value{{"type", type}, {"start_at_ms", nowMs}};
  if (type == "stop_all") return relayed;

  std::string trackId = getStringValue(event, "track_id");
  if (trackId.empty()) return Error{"event track_id is required"};
  if (auto error = textBoundsError("track_id", trackId)) return *error;
  relayed["track_id"] = trackId;
  if (type == "pause" || type == "play") {
    // Negative offsets become 0; stop events carry no offset.
    relayed["offset_ms"] = std::max<int64_t>(0, getInt64Value(event, "offset_ms", 0));
  }
  if (type != "play") return relayed;

  // Unlike track_id, these may be empty; they are only checked against the text bounds.
  for (const char* key : {"asset_id", "asset_hash", "relative_path"}) {
    std::string text = getStringValue(event, key);
    if (auto error = textBoundsError(key, text)) return *error;
    relayed[key] = std::move(text);
  }
  // A delay of 90000 becomes 60000 and -5 becomes 0. With nowMs 1000 and a delay of 250,
  // start_at_ms is 1250.
  int64_t delay = std::clamp<int64_t>(getInt64Value(event, "delay_ms", 0), 0, kMaxBroadcastDelayMs);
  double volume = getFloat64Value(event, "volume", 1);
  relayed["delay_ms"] = delay;
  relayed["start_at_ms"] = nowMs + delay;
  relayed["loop"] = getBoolValue(event, "loop");
  // A NaN or infinite volume becomes 1; any other value is clamped, so 1.7 becomes 1.0.
  relayed["volume"] = std::isfinite(volume) ? std::clamp(volume, 0.0, 1.0) : 1.0;
  return relayed;
}

Result<SessionState> stateAfterEvent(const SessionState& state, const json::Value& relayed, int64_t nowMs) {
  // State times are kept in seconds: 12345 ms becomes 12.
  const int64_t nowSeconds = nowMs / 1000;
  // The change is made on a copy, so a bounds failure leaves the caller's state untouched.
  SessionState next = state;
  next.updatedAt = nowSeconds;
  std::string type = getStringValue(relayed, "type");
  std::string trackId = getStringValue(relayed, "track_id");
  if (type == "play") {
    // operator[] creates the track when it is new, and every field is then overwritten, so an
    // earlier play of the same id leaves nothing behind.
    SessionTrack& track = next.tracks[trackId];
    track.assetId = getStringValue(relayed, "asset_id");
    track.assetHash = getStringValue(relayed, "asset_hash");
    track.relativePath = getStringValue(relayed, "relative_path");
    track.eventType = "play";
    track.startAtMs = getInt64Value(relayed, "start_at_ms", 0);
    track.offsetMs = getInt64Value(relayed, "offset_ms", 0);
    track.loop = getBoolValue(relayed, "loop");
    track.volume = getFloat64Value(relayed, "volume", 1);
    track.updatedAt = nowSeconds;
  } else if (type == "pause") {
    // Pausing a track the state does not hold changes only the session's updatedAt.
    if (auto it = next.tracks.find(trackId); it != next.tracks.end()) {
      it->second.eventType = "pause";
      it->second.offsetMs = getInt64Value(relayed, "offset_ms", 0);
      it->second.startAtMs = 0;
      it->second.updatedAt = nowSeconds;
    }
  } else if (type == "stop") {
    // Stopping an unknown track is a no-op apart from updatedAt.
    next.tracks.erase(trackId);
  } else if (type == "stop_all") {
    next.tracks.clear();
  }
  if (auto error = sessionStateBoundsError(next)) return *error;
  return next;
}

}  // namespace corvane::relay
