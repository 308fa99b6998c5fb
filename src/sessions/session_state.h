#pragma once
// A synced session's track state and every form it travels in: the wire form
// (snake_case keys: service payloads, answers, relay events) and the stored form
// (the records' own field names: the restore marker beside a host mod's mailbox).
#include <cstdint>
#include <map>
#include <string>

#include "common/error.h"
#include "common/json.h"

namespace corvane {

/// One synced track: which asset plays from which position at which server time.
struct AudioSessionTrack {
  std::string TrackID;
  std::string AssetID;
  std::string AssetHash;
  std::string RelativePath;
  std::string EventType = "play";  ///< "play" or "pause" (compare with isPauseEvent)
  int64_t StartAtMs = 0;           ///< server Unix ms at which the track is at OffsetMs; 0: not set
  int64_t OffsetMs = 0;
  bool Loop = false;
  double Volume = 1;
  int64_t UpdatedAt = 0;  ///< Unix seconds
  bool operator==(const AudioSessionTrack&) const = default;
};

/// One session's tracks by track id.
struct AudioSessionState {
  std::map<std::string, AudioSessionTrack> Tracks;
  int64_t UpdatedAt = 0;  ///< Unix seconds
  bool operator==(const AudioSessionState&) const = default;
};

/// The event type of a record or event, trimmed and lower-cased: the one spelling
/// every comparison uses ("PAUSE " is "pause").
std::string normalizedEventType(const std::string& eventType);
/// True for a paused track (the event type "pause" in any case and spacing).
bool isPauseEvent(const std::string& eventType);

/// `value` unless it is empty or only white space, else `fallback`.
std::string fallbackString(const std::string& value, const std::string& fallback);

/// The wire form of a state: {"tracks": {...}, "updated_at": n}. `raw` null or not an
/// object: an empty state stamped now. Track members that are not objects are skipped.
AudioSessionState parseAudioSessionState(const json::Value* raw);
/// One track object of the wire form, stored under `trackID`.
AudioSessionTrack parseAudioSessionTrackFromMap(const std::string& trackID, const json::Value& raw);
/// A track event ("type" instead of "event_type", "track_id" inside); null `raw` gives
/// an empty record of `defaultEventType`.
AudioSessionTrack parseAudioSessionTrackFromEvent(const json::Value* raw, const std::string& defaultEventType);
/// The wire form, ready to go under a payload's "state" key.
json::Value serializeAudioSessionState(const AudioSessionState& state);

/// The stored form: {"Tracks": {id: {"TrackID", ..., "UpdatedAt"}}, "UpdatedAt": n},
/// keys in the records' field order, track ids sorted.
json::OrderedValue storedAudioSessionState(const AudioSessionState& state);
/// Reads the stored form strictly: keys ignoring case, unknown keys ignored, integer
/// fields must be JSON integers and Loop a boolean; any mismatch fails the whole read.
Result<AudioSessionState> parseStoredAudioSessionState(const json::Value& stored);

}  // namespace corvane
