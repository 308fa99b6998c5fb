/*
 * Reads and writes the session manager's configuration, status and restore-marker files. Each
 * write goes through replaceSessionFile, which picks a temporary name unique to the process and
 * the call and then leaves the swap to replaceFileAtomically. Each read goes through
 * readSessionFile, which keeps, per path, the last refusal it logged. The marker's read, write and
 * remove take their path from audioSessionMarkerPath, so an empty folder path makes them do
 * nothing or read as empty.
 */
#include "sessions/session_files.h"

#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>

#include "common/clock.h"
#include "common/dynamic_readers.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/regular_file.h"
#include "sessions/session_codes.h"

namespace corvane {

namespace {

/// Writes `content` beside `path` under a name no other writer uses, then renames it
/// over `path`: two threads writing the status file at once each leave a whole file.
Status replaceSessionFile(const std::string& path, const std::string& content) {
  // The pid separates processes, and this counter, shared by every call, separates writers within
  // one: pid 4120's third call, for the status file, writes audio_sync_status.json.4120.3.tmp.
  static std::atomic<uint64_t> tempCounter{0};
  const std::string tempPath =
      path + "." + std::to_string(::getpid()) + "." + std::to_string(++tempCounter) + ".tmp";
  return replaceFileAtomically(path, content, 0644, tempPath);
}

// Session files not read, with the reason last logged for each.
struct RefusedSessionFiles {
  // Guards reasons, and is held only for the map update, never while logging.
  std::mutex mu;
  // Maps a path to the message last logged for it; the entry goes once the file is read or is
  // missing.
  std::map<std::string, std::string> reasons;
};

RefusedSessionFiles& refusedSessionFiles() {
  static RefusedSessionFiles refused;
  return refused;
}

}  // namespace

std::optional<std::string> readSessionFile(const std::string& path) {
  FileReadProblem problem = FileReadProblem::None;
  // With followLinks true, a regular file is read through a symbolic link; problem is checked
  // below to tell a missing file from a refused one.
  auto text = readRegularFile(path, RegularFileRead{kSessionFileReadCap, /*followLinks=*/true}, &problem);
  bool report = false;
  {
    RefusedSessionFiles& refused = refusedSessionFiles();
    std::lock_guard lock(refused.mu);
    // Clearing here means that after a good read or a missing file, the same refusal is logged
    // again when it comes back.
    if (text || problem == FileReadProblem::Missing) {
      refused.reasons.erase(path);
    } else if (auto& reason = refused.reasons[path]; reason != text.error().message) {
      // The loop meets the same file every pass: one line until it changes.
      reason = text.error().message;
      report = true;
    }
  }
  if (report) logf("Audio Session: Session file not read: {}\n", text.error().message);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// ---- configuration file ----

SessionConfigFile readSessionConfigFile(const std::string& path) {
  auto text = readSessionFile(path);
  if (!text) return {};
  SessionConfigFile config;
  json::RecordReader reader(*text);
  reader.string("mode", config.Mode);
  reader.string("join_code", config.JoinCode);
  // A wrong type in either key discards both fields, even a mode already read.
  if (reader.error()) return {};
  return config;
}

std::string encodeSessionConfigFile(const SessionConfigFile& config) {
  json::OrderedValue file = json::OrderedValue::object();
  file["mode"] = config.Mode;
  file["join_code"] = config.JoinCode;
  // Only this encoder appends a newline; the status file and the marker are written as
  // dumpIndented returns them.
  return json::dumpIndented(file) + "\n";
}

Status writeSessionConfigFile(const std::string& path, const SessionConfigFile& config) {
  return replaceSessionFile(path, encodeSessionConfigFile(config));
}

// ---- status file ----

std::string encodeSessionStatusFile(const SessionStatusFile& status) {
  json::OrderedValue file = json::OrderedValue::object();
  // hosted_sessions and updated_at are always written, hosted_sessions as [] when nothing is
  // hosted; a joined session carries no connected_clients.
  if (!status.Mode.empty()) file["mode"] = status.Mode;
  json::OrderedValue hosted = json::OrderedValue::array();
  for (const auto& session : status.HostedSessions) {
    json::OrderedValue entry = json::OrderedValue::object();
    entry["session_code"] = session.SessionCode;
    entry["mod_id"] = session.ModID;
    entry["track_count"] = session.TrackCount;
    entry["connected_clients"] = session.ConnectedClients;
    hosted.push_back(std::move(entry));
  }
  file["hosted_sessions"] = std::move(hosted);
  if (status.JoinedSession) {
    json::OrderedValue joined = json::OrderedValue::object();
    joined["session_code"] = status.JoinedSession->SessionCode;
    joined["mod_id"] = status.JoinedSession->ModID;
    joined["track_count"] = status.JoinedSession->TrackCount;
    file["joined_session"] = std::move(joined);
  }
  if (!status.LastError.empty()) file["last_error"] = status.LastError;
  file["updated_at"] = status.UpdatedAt;
  return json::dumpIndented(file);
}

Status writeSessionStatusFile(const std::string& path, const SessionStatusFile& status) {
  return replaceSessionFile(path, encodeSessionStatusFile(status));
}

// ---- restore marker ----

std::string audioSessionMarkerPath(const std::string& dynamicDataPath) {
  if (dynamicDataPath.empty()) return {};
  return joinPath({dynamicDataPath, kRestoreMarkerFileName});
}

Result<AudioSessionRestoreMarker> decodeAudioSessionRestoreMarker(const std::string& text) {
  AudioSessionRestoreMarker marker;
  json::Value state;
  json::RecordReader reader(text);
  reader.string("session_code", marker.SessionCode);
  reader.string("mod_id", marker.ModID);
  reader.value("state", state);
  reader.int64("updated_at", marker.UpdatedAt);
  if (reader.error()) return *reader.error();
  // A null state keeps the marker's default empty state; any other value must pass
  // parseStoredAudioSessionState, whose error fails the whole marker.
  if (!state.is_null()) {
    auto stored = parseStoredAudioSessionState(state);
    if (!stored) return stored.error();
    marker.State = std::move(*stored);
  }
  return marker;
}

std::string encodeAudioSessionRestoreMarker(const AudioSessionRestoreMarker& marker) {
  json::OrderedValue file = json::OrderedValue::object();
  file["session_code"] = marker.SessionCode;
  if (!marker.ModID.empty()) file["mod_id"] = marker.ModID;
  file["state"] = storedAudioSessionState(marker.State);
  // An UpdatedAt of 0 is left out; a marker holding 0 is never stale.
  if (marker.UpdatedAt != 0) file["updated_at"] = marker.UpdatedAt;
  return json::dumpIndented(file);
}

bool isAudioSessionRestoreMarkerStale(const AudioSessionRestoreMarker& marker, int64_t nowUnixSeconds) {
  // With the 60-second limit, a marker stamped at 1000 is still fresh at 1060 (difference 60) and
  // stale from 1061.
  return marker.UpdatedAt > 0 && nowUnixSeconds - marker.UpdatedAt > kRestoreMarkerMaxAgeSeconds;
}

AudioSessionRestoreMarker readAudioSessionRestoreMarker(const std::string& dynamicDataPath) {
  const std::string path = audioSessionMarkerPath(dynamicDataPath);
  if (path.empty()) return {};
  auto text = readSessionFile(path);
  if (!text) return {};
  // An unreadable marker is treated as none but left in place.
  auto marker = decodeAudioSessionRestoreMarker(*text);
  if (!marker) return {};
  // A code that does not leave ten characters once blanks and hyphens are dropped comes back empty
  // here.
  marker->SessionCode = normalizeSessionCode(marker->SessionCode);
  marker->ModID = std::string(trimSpace(marker->ModID));
  // Age is judged only after decoding, so only a marker that parsed is ever deleted for age.
  if (isAudioSessionRestoreMarkerStale(*marker, unixSeconds())) {
    ::unlink(path.c_str());
    return {};
  }
  return std::move(*marker);
}

void writeAudioSessionRestoreMarker(const std::string& dynamicDataPath, const std::string& sessionCode,
                                    const std::string& modID, const AudioSessionState& state) {
  if (dynamicDataPath.empty() || sessionCode.empty()) return;
  // Code and mod id are stored as given (they are normalised on read), and the stamp of now
  // restarts the marker's 60-second life.
  const AudioSessionRestoreMarker marker{sessionCode, modID, state, unixSeconds()};
  // A marker that cannot be written only costs the reclaim after a restart.
  (void)replaceSessionFile(audioSessionMarkerPath(dynamicDataPath), encodeAudioSessionRestoreMarker(marker));
}

void removeAudioSessionRestoreMarker(const std::string& dynamicDataPath) {
  const std::string path = audioSessionMarkerPath(dynamicDataPath);
  if (!path.empty()) ::unlink(path.c_str());
}

}  // namespace corvane
