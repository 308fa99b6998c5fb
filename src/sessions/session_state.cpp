/*
 * Converts track state between the wire form, read leniently, and the stored form, read strictly.
 * The lenient parsers take each field with a default, stamp missing times with the current Unix
 * seconds and clamp the volume. Both track parsers share readSharedTrackFields and differ only in
 * where the id and event type come from. storedAudioSessionState writes the records' field names,
 * and parseStoredAudioSessionState reads them back through StrictFields, which fails the whole
 * read on any wrong type.
 */
#include "sessions/session_state.h"

#include <algorithm>

#include "common/clock.h"
#include "common/dynamic_readers.h"
#include "sessions/session_codes.h"

namespace corvane {

std::string normalizedEventType(const std::string& eventType) { return asciiLowered(trimSpace(eventType)); }

bool isPauseEvent(const std::string& eventType) { return normalizedEventType(eventType) == "pause"; }

std::string fallbackString(const std::string& value, const std::string& fallback) {
  // Only the emptiness test trims: a value with content comes back untrimmed, so " play" stays "
  // play".
  return trimSpace(value).empty() ? fallback : value;
}

namespace {

// The fields a track object and a track event share (everything but the id, the
// event type and the stamp).
void readSharedTrackFields(const json::Value& raw, AudioSessionTrack& track) {
  track.AssetID = getStringValue(raw, "asset_id");
  track.AssetHash = getStringValue(raw, "asset_hash");
  track.RelativePath = getStringValue(raw, "relative_path");
  track.StartAtMs = getInt64Value(raw, "start_at_ms", 0);
  track.OffsetMs = getInt64Value(raw, "offset_ms", 0);
  track.Loop = getBoolValue(raw, "loop");
  // Volume defaults to 1 when absent and is clamped to [0, 1]: 1.5 reads as 1, -0.2 as 0.
  track.Volume = std::clamp(getFloat64Value(raw, "volume", 1), 0.0, 1.0);
}

}  // namespace

AudioSessionState parseAudioSessionState(const json::Value* raw) {
  const int64_t now = unixSeconds();
  AudioSessionState state;
  // The stamp is set before the early returns, so a null or non-object raw still carries the
  // current time.
  state.UpdatedAt = now;
  if (!raw || !raw->is_object()) return state;
  // An explicit 0 stays 0: callers that need a time put one in.
  state.UpdatedAt = getInt64Value(*raw, "updated_at", now);
  const json::Value* tracks = field(*raw, "tracks");
  // A missing or non-object tracks value gives no tracks but keeps the updated_at read above.
  if (!tracks || !tracks->is_object()) return state;
  for (auto it = tracks->begin(); it != tracks->end(); ++it) {
    if (!it.value().is_object()) continue;
    state.Tracks[it.key()] = parseAudioSessionTrackFromMap(it.key(), it.value());
  }
  return state;
}

AudioSessionTrack parseAudioSessionTrackFromMap(const std::string& trackID, const json::Value& raw) {
  AudioSessionTrack track;
  // The map key becomes TrackID; a track_id inside the object is not read on this path.
  track.TrackID = trackID;
  readSharedTrackFields(raw, track);
  // A missing or blank event_type becomes "play", and a missing updated_at becomes the current
  // time.
  track.EventType = fallbackString(getStringValue(raw, "event_type"), "play");
  track.UpdatedAt = getInt64Value(raw, "updated_at", unixSeconds());
  return track;
}

AudioSessionTrack parseAudioSessionTrackFromEvent(const json::Value* raw, const std::string& defaultEventType) {
  AudioSessionTrack track;
  track.EventType = defaultEventType;
  track.UpdatedAt = unixSeconds();
  if (!raw) return track;
  track.TrackID = getStringValue(*raw, "track_id");
  readSharedTrackFields(*raw, track);
  // Events name their kind "type"; a stored track calls it "event_type".
  track.EventType = fallbackString(getStringValue(*raw, "type"), defaultEventType);
  return track;
}

json::Value serializeAudioSessionState(const AudioSessionState& state) {
  json::Value tracks = json::Value::object();
  for (const auto& [id, track] : state.Tracks) {
    // Every field of every track is written, defaults included; TrackID is left out because the
    // key carries it.
    tracks[id] = json::Value{
        {"asset_id", track.AssetID},
        {"asset_hash", track.AssetHash},
        {"relative_path", track.RelativePath},
        {"event_type", track.EventType},
        {"start_at_ms", track.StartAtMs},
        {"offset_ms", track.OffsetMs},
        {"loop", track.Loop},
        {"volume", track.Volume},
        {"updated_at", track.UpdatedAt},
    };
  }
  return json::Value{{"tracks", std::move(tracks)}, {"updated_at", state.UpdatedAt}};
}

json::OrderedValue storedAudioSessionState(const AudioSessionState& state) {
  // std::map iterates its keys sorted: the track ids come out in order.
  json::OrderedValue tracks = json::OrderedValue::object();
  for (const auto& [id, track] : state.Tracks) {
    json::OrderedValue stored = json::OrderedValue::object();
    // The stored form repeats TrackID next to its key, and parseStoredAudioSessionState reads the
    // two back separately.
    stored["TrackID"] = track.TrackID;
    stored["AssetID"] = track.AssetID;
    stored["AssetHash"] = track.AssetHash;
    stored["RelativePath"] = track.RelativePath;
    stored["EventType"] = track.EventType;
    stored["StartAtMs"] = track.StartAtMs;
    stored["OffsetMs"] = track.OffsetMs;
    stored["Loop"] = track.Loop;
    stored["Volume"] = track.Volume;
    stored["UpdatedAt"] = track.UpdatedAt;
    tracks[id] = std::move(stored);
  }
  json::OrderedValue out = json::OrderedValue::object();
  out["Tracks"] = std::move(tracks);
  out["UpdatedAt"] = state.UpdatedAt;
  return out;
}

namespace {

// Strict reading of one record object: a key is found exactly, else ignoring case (the
// first in sorted order); null or absent leaves the field as it is; a value of the wrong
// JSON type fails the whole read.
class StrictFields {
 public:
  // Keeps a reference, so the object must outlive this reader.
  explicit StrictFields(const json::Value& object) : object_(object) {}

  void int64(std::string_view key, int64_t& out) {
    const json::Value* v = find(key);
    if (!v) return;
    // Unsigned values above INT64_MAX, such as 18446744073709551615, and floats such as 1.5 fail
    // instead of being converted.
    if (v->is_number_unsigned() && v->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
      out = static_cast<int64_t>(v->get<uint64_t>());
    } else if (v->is_number_integer() && !v->is_number_unsigned()) {
      out = v->get<int64_t>();
    } else {
      fail(key, "an integer");
    }
  }
  void float64(std::string_view key, double& out) {
    const json::Value* v = find(key);
    if (!v) return;
    if (v->is_number()) {
      out = v->get<double>();
    } else {
      fail(key, "a number");
    }
  }
  void boolean(std::string_view key, bool& out) {
    const json::Value* v = find(key);
    if (!v) return;
    if (v->is_boolean()) {
      out = v->get<bool>();
    } else {
      fail(key, "a boolean");
    }
  }
  void string(std::string_view key, std::string& out) {
    const json::Value* v = find(key);
    if (!v) return;
    if (v->is_string()) {
      out = v->get<std::string>();
    } else {
      fail(key, "a string");
    }
  }
  /// The member as an object, or nullptr (absent, null, or a type error recorded).
  const json::Value* object(std::string_view key) {
    const json::Value* v = find(key);
    if (!v) return nullptr;
    if (!v->is_object()) {
      fail(key, "an object");
      return nullptr;
    }
    return v;
  }
  const Status& error() const { return error_; }

 private:
  const json::Value* find(std::string_view key) const {
    auto exact = object_.find(key);
    // An exact match wins over any case-insensitive one, and a null exact match ends the search;
    // null reads as absent, so the field keeps its value.
    if (exact != object_.end()) return exact->is_null() ? nullptr : &*exact;
    // Keys come in sorted order, so reading "Volume" from an object with "VOLUME" and "volume"
    // takes "VOLUME", since uppercase letters sort first.
    for (auto it = object_.begin(); it != object_.end(); ++it) {
      if (equalsIgnoringCase(it.key(), key)) return it->is_null() ? nullptr : &*it;
    }
    return nullptr;
  }
  void fail(std::string_view key, std::string_view wanted) {
    // Only the first failure is kept; later type errors are still checked but do not replace it.
    if (!error_) error_ = Error{"json: cannot decode " + std::string(key) + ": not " + std::string(wanted)};
  }

  const json::Value& object_;
  Status error_;
};

}  // namespace

Result<AudioSessionState> parseStoredAudioSessionState(const json::Value& stored) {
  if (!stored.is_object()) return Error{"json: cannot decode the stored state: not an object"};
  AudioSessionState state;
  StrictFields fields(stored);
  fields.int64("UpdatedAt", state.UpdatedAt);
  // A Tracks value of the wrong type gives nullptr here; its error surfaces in the check after the
  // loop.
  if (const json::Value* tracks = fields.object("Tracks")) {
    for (auto it = tracks->begin(); it != tracks->end(); ++it) {
      AudioSessionTrack track;
      // A null member becomes a default record under its key; any other non-object fails the read.
      if (it->is_object()) {
        StrictFields t(*it);
        t.string("TrackID", track.TrackID);
        t.string("AssetID", track.AssetID);
        t.string("AssetHash", track.AssetHash);
        t.string("RelativePath", track.RelativePath);
        t.string("EventType", track.EventType);
        t.int64("StartAtMs", track.StartAtMs);
        t.int64("OffsetMs", track.OffsetMs);
        t.boolean("Loop", track.Loop);
        t.float64("Volume", track.Volume);
        t.int64("UpdatedAt", track.UpdatedAt);
        // Each track has its own reader, so a bad track returns at once and the rest are not read.
        if (t.error()) return *t.error();
      } else if (!it->is_null()) {
        return Error{"json: cannot decode Tracks[" + it.key() + "]: not an object"};
      }
      state.Tracks[it.key()] = std::move(track);
    }
  }
  // A type error in UpdatedAt or Tracks surfaces only here, so a bad track found in the loop is
  // reported first.
  if (fields.error()) return *fields.error();
  return state;
}

}  // namespace corvane
