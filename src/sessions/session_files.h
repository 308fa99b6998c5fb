#pragma once
// The session manager's files: "audio_sync_config.json" (chosen mode and join code),
// "audio_sync_status.json" (what the manager is doing, for anyone watching) and the
// restore marker "audio_sync_session.json" in a host mod's folder. Every write
// replaces the file atomically (temporary file, fsync, rename), so a reader never
// sees half a file. Every read takes only a regular file (a link to one is followed),
// never blocks and stops at kSessionFileReadCap: the player may put anything under
// these names, and the configuration loop reads its file every 2 s for as long as
// Corvane runs.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "sessions/session_state.h"

namespace corvane {

inline constexpr const char* kSessionConfigFileName = "audio_sync_config.json";
inline constexpr const char* kSessionStatusFileName = "audio_sync_status.json";
inline constexpr const char* kRestoreMarkerFileName = "audio_sync_session.json";

/// The most a session file may hold: far above any real one (the configuration is
/// ~60 bytes; a marker carries one session's tracks, which the relay holds to 128 KiB).
inline constexpr size_t kSessionFileReadCap = 1024 * 1024;

/// The text of a session file; nullopt when it is missing or not read. A file that is
/// not read (not a regular file, over the cap, unreadable) is logged once, "Audio
/// Session: Session file not read: <reason>", and again only once it was read or the
/// reason changed.
std::optional<std::string> readSessionFile(const std::string& path);

struct SessionConfigFile {
  std::string Mode;
  std::string JoinCode;
};

/// Both fields empty when the file is missing, not read (see readSessionFile), not JSON
/// or a key holds a non-string. Keys match ignoring case; other keys are ignored.
SessionConfigFile readSessionConfigFile(const std::string& path);
/// {"mode": ..., "join_code": ...} indented by two spaces plus a newline (the default
/// file with both empty is 36 bytes); values are written as given.
std::string encodeSessionConfigFile(const SessionConfigFile& config);
Status writeSessionConfigFile(const std::string& path, const SessionConfigFile& config);

struct HostedSessionStatus {
  std::string SessionCode;
  std::string ModID;
  int64_t TrackCount = 0;
  int64_t ConnectedClients = 0;
};
struct JoinedSessionStatus {
  std::string SessionCode;
  std::string ModID;
  int64_t TrackCount = 0;
};
struct SessionStatusFile {
  std::string Mode;  ///< left out when empty
  std::vector<HostedSessionStatus> HostedSessions;
  std::optional<JoinedSessionStatus> JoinedSession;
  std::string LastError;  ///< left out when empty
  int64_t UpdatedAt = 0;
};
std::string encodeSessionStatusFile(const SessionStatusFile& status);
Status writeSessionStatusFile(const std::string& path, const SessionStatusFile& status);

struct AudioSessionRestoreMarker {
  std::string SessionCode;
  std::string ModID;
  AudioSessionState State;
  int64_t UpdatedAt = 0;  ///< Unix seconds; 0: never stale
};
/// How long a marker stays usable after its last write.
inline constexpr int64_t kRestoreMarkerMaxAgeSeconds = 60;

/// `dynamicDataPath` joined with the marker's name; empty for an empty folder path.
std::string audioSessionMarkerPath(const std::string& dynamicDataPath);
/// Decodes a marker's text (stored state form); an error for anything unreadable.
Result<AudioSessionRestoreMarker> decodeAudioSessionRestoreMarker(const std::string& text);
std::string encodeAudioSessionRestoreMarker(const AudioSessionRestoreMarker& marker);
bool isAudioSessionRestoreMarkerStale(const AudioSessionRestoreMarker& marker, int64_t nowUnixSeconds);
/// The folder's marker, normalised (code through normalizeSessionCode, mod id trimmed);
/// an empty marker when there is none or it cannot be read (the file stays); a stale
/// marker is deleted and reads as empty.
AudioSessionRestoreMarker readAudioSessionRestoreMarker(const std::string& dynamicDataPath);
/// Writes {code, mod id, state, now}; nothing for an empty folder or code. Errors ignored.
void writeAudioSessionRestoreMarker(const std::string& dynamicDataPath, const std::string& sessionCode,
                                    const std::string& modID, const AudioSessionState& state);
void removeAudioSessionRestoreMarker(const std::string& dynamicDataPath);

}  // namespace corvane
