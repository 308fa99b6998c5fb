#pragma once
// What a session plays: its tracks, each with the asset, the server time it started at
// and where it was then. The relay keeps it for late joiners; on the wire it is
// {"tracks": {id: {...}}, "updated_at": seconds}.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "common/error.h"
#include "common/json.h"

namespace corvane::relay {

/// Bounds on what a host may store: tracks per state, bytes of any one text (track id,
/// asset id and hash, path, mod id) and bytes of the whole state in wire form.
inline constexpr size_t kMaxSessionTracks = 256;
inline constexpr size_t kMaxSessionTextBytes = 1024;
inline constexpr size_t kMaxSessionStateBytes = 128 * 1024;

struct SessionTrack {
  std::string assetId;
  std::string assetHash;
  std::string relativePath;
  std::string eventType = "play";
  int64_t startAtMs = 0;  ///< server time at which the track is at offsetMs; 0: not playing
  int64_t offsetMs = 0;
  bool loop = false;
  double volume = 1;
  int64_t updatedAt = 0;  ///< Unix seconds

  bool operator==(const SessionTrack&) const = default;
};

struct SessionState {
  std::map<std::string, SessionTrack> tracks;  ///< by track id
  int64_t updatedAt = 0;                       ///< Unix seconds

  bool operator==(const SessionState&) const = default;
};

/// A state in wire form as a host sends it, read leniently the way the daemon reads one
/// (members that are not objects are skipped, volumes clamped to 0..1), but refused
/// whole when it is not an object or breaks a bound.
Result<SessionState> parseSessionState(const json::Value& wire, int64_t nowSeconds);

/// The wire form.
json::Value sessionStateToWire(const SessionState& state);

/// Why `state` may not be stored (too many tracks, a text or the whole too long), or none.
Status sessionStateBoundsError(const SessionState& state);

/// The error for a text longer than kMaxSessionTextBytes, or none.
Status textBoundsError(std::string_view key, std::string_view text);

}  // namespace corvane::relay
