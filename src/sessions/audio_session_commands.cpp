// A host mod's "audio_sync_command" messages: each changes the track state of the
// mod's hosted session, tells the relay (a broadcast every member hears, or a state
// sync when nobody listens) and plays the result here at the agreed server time.
// Also the natural end of a synced track on the host, which leaves the session.
#include <fmt/format.h>

#include <algorithm>

#include "audio/audio_commands.h"
#include "audio/pcm.h"
#include "common/clock.h"
#include "common/dynamic_readers.h"
#include "sessions/audio_session_manager.h"
#include "sessions/audio_session_timer_guard.h"
#include "sessions/session_codes.h"

namespace corvane {

namespace {

/// The lead members get before a track starts when the command names none.
constexpr int64_t kDefaultSyncedDelayMs = 400;
/// How long after a played-once track's end in server time it leaves the session:
/// a member's output may run late by as much as the sound server buffers (a stream's
/// default target is two seconds), and it still plays the track to its end.
constexpr int64_t kTrackEndGraceMs = 2000;

Error notActiveError(const std::string& trackID) { return Error{fmt::format("audio handle '{}' is not active", trackID)}; }

json::Value playEvent(const AudioSessionTrack& track, int64_t delayMs) {
  json::Value event = json::Value::object();
  event["type"] = "play";
  event["track_id"] = track.TrackID;
  event["asset_id"] = track.AssetID;
  event["asset_hash"] = track.AssetHash;
  event["relative_path"] = track.RelativePath;
  event["delay_ms"] = delayMs;
  event["offset_ms"] = track.OffsetMs;
  event["loop"] = track.Loop;
  event["volume"] = track.Volume;
  return event;
}

}  // namespace

int64_t resolveRequestedSyncedDelayMs(const json::Value* payload, const HostedAudioSession* hosted) {
  if (!payload || !payload->is_object() || !payload->contains("delayMs")) {
    return hosted && hosted->MemberCount > 0 ? kDefaultSyncedDelayMs : 0;
  }
  const int64_t delay = getInt64Value(*payload, "delayMs", kDefaultSyncedDelayMs);
  return delay < 0 ? 0 : delay;
}

int64_t trackOffsetAtServerMs(const AudioSessionTrack& track, int64_t serverNowMs) {
  if (normalizedEventType(track.EventType) != "play" || track.StartAtMs <= 0) return track.OffsetMs;
  const int64_t elapsed = serverNowMs - track.StartAtMs;
  return elapsed > 0 ? track.OffsetMs + elapsed : track.OffsetMs;
}

Status AudioSessionManager::handleLocalSyncedCommand(const MonitoredMod& mod, const json::Value& payload) {
  if (currentMode() != "host") return Error{"synced audio requires host mode to be selected in Corvane"};
  std::string modID = getStringValue(payload, "modId");
  const std::string action = normalizedEventType(getStringValue(payload, "action"));

  const AudioSessionRestoreMarker marker = readAudioSessionRestoreMarker(mod.DynamicDataPath);
  if (modID.empty() && !marker.ModID.empty()) modID = marker.ModID;
  if (modID.empty()) modID = mod.Name;
  const std::string hostedKey = mod.DynamicDataPath.empty() ? mod.ModRootPath : mod.DynamicDataPath;

  if (action == "restore" && !marker.SessionCode.empty()) {
    // Take back the session this mod hosted before; when that fails, go on as without a marker.
    auto resumed = resumeHostedSessionByCode(hostedKey, marker.SessionCode, modID, marker);
    if (resumed) {
      restoreHostedSessionPlayback(*resumed);
      finishSyncedCommand(*resumed);
      return std::nullopt;
    }
  }

  auto ensured = ensureHostedSession(hostedKey, modID, action != "restore");
  if (!ensured) {
    if (action == "restore" && asciiLowered(ensured.error().message).find("not found") != std::string::npos) {
      removeAudioSessionRestoreMarker(mod.DynamicDataPath);
      return std::nullopt;
    }
    return ensured.error();
  }
  const HostedSessionPtr hosted = *ensured;

  const std::string trackID = getAudioHandle(payload);
  HostedAudioSession members;
  {
    std::lock_guard lock(mu_);
    members.MemberCount = hosted->MemberCount;
  }
  const int64_t delayMs = resolveRequestedSyncedDelayMs(&payload, &members);

  Status result;
  if (action == "play") {
    result = syncedPlay(mod, payload, hosted, trackID, delayMs);
  } else if (action == "stop") {
    result = syncedStop(hosted, trackID);
  } else if (action == "pause") {
    result = syncedPause(hosted, trackID);
  } else if (action == "resume") {
    result = syncedResume(hosted, trackID, delayMs);
  } else if (action == "restore") {
    restoreHostedSessionPlayback(hosted);
  } else if (action == "stop_all") {
    result = syncedStopAll(hosted);
  } else {
    return Error{fmt::format("unsupported synced audio action '{}'", action)};
  }
  if (result) return result;
  finishSyncedCommand(hosted);
  return std::nullopt;
}

void AudioSessionManager::syncStateOrReport(const std::string& sessionCode, json::Value wireState) {
  json::Value sync = json::Value::object();
  sync["session_code"] = sessionCode;
  sync["state"] = std::move(wireState);
  ServiceCallResult synced = callService("corvane.audio_session.sync_state", sync);
  if (!synced.ok()) {
    setLastError(fmt::format("Sync state failed for {}: {}", sessionCode, synced.error->message));
  } else {
    clearRateLimitError();
  }
}

void AudioSessionManager::finishSyncedCommand(const HostedSessionPtr& hosted) {
  writeHostedSessionRestoreMarkers(hosted);
  persistStatus();
}

ServiceCallResult AudioSessionManager::broadcastSessionEvent(const std::string& sessionCode, json::Value event) {
  json::Value payload = json::Value::object();
  payload["session_code"] = sessionCode;
  payload["event"] = std::move(event);
  return callService("corvane.audio_session.broadcast", payload);
}

// The server answers a broadcast with the event it relayed, stamped with the server
// time the track starts at: the host plays its own copy from that record.
Status AudioSessionManager::adoptBroadcastEvent(const HostedSessionPtr& hosted, const ServiceCallResult& broadcast) {
  const json::Value* event = broadcast.response ? field(*broadcast.response, "event") : nullptr;
  if (!event || !event->is_object()) return Error{"broadcast answer carried no event"};
  AudioSessionTrack track = parseAudioSessionTrackFromEvent(event, "play");

  if (applyHostedStateFromResponse(hosted, broadcast.response)) {
    std::lock_guard lock(mu_);
    if (auto it = hosted->State.Tracks.find(track.TrackID); it != hosted->State.Tracks.end()) track = it->second;
  } else {
    std::lock_guard lock(mu_);
    hosted->State.Tracks[track.TrackID] = track;
    hosted->State.UpdatedAt = unixSeconds();
  }
  clearRateLimitError();
  scheduleTrackPlayback(hosted->SessionCode, track);
  return std::nullopt;
}

Status AudioSessionManager::syncedPlay(const MonitoredMod& mod, const json::Value& payload,
                                       const HostedSessionPtr& hosted, const std::string& trackID, int64_t delayMs) {
  const std::string requestedPath = getStringValue(payload, "path");
  if (requestedPath.empty()) return Error{"audio path is required"};
  auto audioPath = resolveAudioPath(mod, requestedPath);
  if (!audioPath) return audioPath.error();
  auto asset = resolveHostAsset(mod, *audioPath);
  if (!asset) return asset.error();

  AudioSessionTrack record;
  record.TrackID = trackID;
  record.AssetID = asset->RelativePath;
  record.AssetHash = asset->Hash;
  record.RelativePath = asset->RelativePath;
  record.EventType = "play";
  record.OffsetMs = getInt64Value(payload, "offsetMs", 0);
  record.Loop = getBoolValue(payload, "loop");
  record.Volume = std::clamp(getFloat64Value(payload, "volume", 1), 0.0, 1.0);

  int64_t memberCount = 0;
  {
    std::lock_guard lock(mu_);
    memberCount = hosted->MemberCount;
  }
  if (memberCount > 0) {
    ServiceCallResult broadcast = broadcastSessionEvent(hosted->SessionCode, playEvent(record, delayMs));
    if (!broadcast.ok()) return broadcast.error;
    return adoptBroadcastEvent(hosted, broadcast);
  }

  // Nobody listens: the host starts at once and the server only keeps the state. The
  // sound starts before that round trip, which a busy relay or path makes long.
  record.StartAtMs = currentEstimatedServerMs();
  record.UpdatedAt = unixSeconds();
  json::Value wireState;
  {
    std::lock_guard lock(mu_);
    hosted->State.Tracks[trackID] = record;
    hosted->State.UpdatedAt = record.UpdatedAt;
    wireState = serializeAudioSessionState(hosted->State);
  }
  scheduleTrackPlayback(hosted->SessionCode, record);
  syncStateOrReport(hosted->SessionCode, std::move(wireState));
  return std::nullopt;
}

Status AudioSessionManager::syncedStop(const HostedSessionPtr& hosted, const std::string& trackID) {
  if (trackID.empty()) return Error{"audio handle is required"};
  ServiceCallResult broadcast =
      broadcastSessionEvent(hosted->SessionCode, json::Value{{"type", "stop"}, {"track_id", trackID}});
  if (!broadcast.ok()) return broadcast.error;
  {
    std::lock_guard lock(mu_);
    hosted->State.Tracks.erase(trackID);
    hosted->State.UpdatedAt = unixSeconds();
  }
  applyHostedStateFromResponse(hosted, broadcast.response);
  clearRateLimitError();
  stopTrackPlayback(hosted->SessionCode, trackID);
  return std::nullopt;
}

Status AudioSessionManager::syncedPause(const HostedSessionPtr& hosted, const std::string& trackID) {
  if (trackID.empty()) return Error{"audio handle is required"};
  const int64_t serverNowMs = currentEstimatedServerMs();  // before mu_: the clock is never read under it
  std::optional<int64_t> pausedAt;
  {
    std::lock_guard lock(mu_);
    if (auto it = hosted->State.Tracks.find(trackID); it != hosted->State.Tracks.end()) {
      AudioSessionTrack& record = it->second;
      record.OffsetMs = trackOffsetAtServerMs(record, serverNowMs);
      record.EventType = "pause";
      record.StartAtMs = 0;
      record.UpdatedAt = unixSeconds();
      hosted->State.UpdatedAt = record.UpdatedAt;
      pausedAt = record.OffsetMs;
    }
  }
  if (!pausedAt) return notActiveError(trackID);
  // The record is paused already: a failed broadcast leaves it so, and a repeated
  // command pauses it again at the same offset.
  ServiceCallResult broadcast = broadcastSessionEvent(
      hosted->SessionCode, json::Value{{"type", "pause"}, {"track_id", trackID}, {"offset_ms", *pausedAt}});
  if (!broadcast.ok()) return broadcast.error;
  applyHostedStateFromResponse(hosted, broadcast.response);
  clearRateLimitError();
  pauseOrCancelTrack(hosted->SessionCode, trackID);
  return std::nullopt;
}

Status AudioSessionManager::syncedResume(const HostedSessionPtr& hosted, const std::string& trackID,
                                         int64_t delayMs) {
  if (trackID.empty()) return Error{"audio handle is required"};
  std::optional<AudioSessionTrack> record;
  {
    std::lock_guard lock(mu_);
    if (auto it = hosted->State.Tracks.find(trackID); it != hosted->State.Tracks.end()) record = it->second;
  }
  if (!record) return notActiveError(trackID);
  ServiceCallResult broadcast = broadcastSessionEvent(hosted->SessionCode, playEvent(*record, delayMs));
  if (!broadcast.ok()) return broadcast.error;
  return adoptBroadcastEvent(hosted, broadcast);
}

Status AudioSessionManager::syncedStopAll(const HostedSessionPtr& hosted) {
  ServiceCallResult broadcast = broadcastSessionEvent(hosted->SessionCode, json::Value{{"type", "stop_all"}});
  if (!broadcast.ok()) return broadcast.error;
  std::map<std::string, AudioSessionTrack> stopped;
  {
    std::lock_guard lock(mu_);
    stopped.swap(hosted->State.Tracks);
    hosted->State.UpdatedAt = unixSeconds();
  }
  applyHostedStateFromResponse(hosted, broadcast.response);
  clearRateLimitError();
  for (const auto& [trackID, track] : stopped) stopTrackPlayback(hosted->SessionCode, trackID);
  return std::nullopt;
}

std::optional<AudioSessionTrack> AudioSessionManager::hostedTrackRecord(const std::string& sessionCode,
                                                                       const std::string& trackID) {
  std::lock_guard lock(mu_);
  if (selectedMode_ == "client") return std::nullopt;
  for (const auto& [key, entry] : hostedSessions_) {
    if (!entry || !sameSessionCode(entry->SessionCode, sessionCode)) continue;
    if (auto it = entry->State.Tracks.find(trackID); it != entry->State.Tracks.end()) return it->second;
    return std::nullopt;
  }
  return std::nullopt;
}

// The server time at which a played-once record has played to its end; 0 when it has
// none (looping, paused, never started) or its file is not at hand.
int64_t AudioSessionManager::naturalEndServerMs(const AudioSessionTrack& track) {
  if (track.Loop || isPauseEvent(track.EventType) || track.StartAtMs <= 0) return 0;
  const auto asset = findAssetForPlayback(track.AssetHash, track.RelativePath);
  if (!asset) return 0;
  auto pcm = deps_.loadPcm(asset->FullPath);  // the PCM cache holds it: it has just played
  if (!pcm || !*pcm) return 0;
  const int64_t remainingMs = durationMillisecondsFromPCM(static_cast<int64_t>((*pcm)->size())) - track.OffsetMs;
  return remainingMs > 0 ? track.StartAtMs + remainingMs : 0;
}

void AudioSessionManager::handleTrackFinished(const std::string& handle, const std::string& eventType) {
  if (normalizedEventType(eventType) != "ended") return;  // failures are not synced
  auto parsed = parseSyncedTrackHandle(handle);
  if (!parsed) return;
  const std::string sessionCode = parsed->first;
  const std::string trackID = parsed->second;

  // The audio manager reports the end once the last sound is handed to the output,
  // while the sound server still plays what it buffered (up to about two seconds).
  // The members play the same track in step: a stop sent now would cut the tail off
  // theirs. So the track leaves the session once it has played out in server time.
  const auto record = hostedTrackRecord(sessionCode, trackID);
  if (!record) return;
  if (const int64_t endServerMs = naturalEndServerMs(*record); endServerMs > 0) {
    const int64_t endLocalMs = localTimeFromServerMs(endServerMs + kTrackEndGraceMs);
    if (endLocalMs > localNowMs()) {
      auto guard = timerGuard_;
      const AudioSessionTrack ended = *record;
      deps_.timers->scheduleAt(endLocalMs, [this, guard, sessionCode, trackID, ended] {
        guard->runIfAlive([&] {
          // A record played again under the same id in the meantime is not this one.
          const auto current = hostedTrackRecord(sessionCode, trackID);
          if (!current || current->StartAtMs != ended.StartAtMs || current->OffsetMs != ended.OffsetMs ||
              current->AssetHash != ended.AssetHash || isPauseEvent(current->EventType)) {
            return;
          }
          handleHostedTrackEnded(sessionCode, trackID);
        });
      });
      return;
    }
  }
  handleHostedTrackEnded(sessionCode, trackID);
}

void AudioSessionManager::handleHostedTrackEnded(const std::string& sessionCode, const std::string& trackID) {
  if (sessionCode.empty() || trackID.empty()) return;
  HostedSessionPtr hosted;
  json::Value wireState;
  int64_t memberCount = 0;
  {
    std::lock_guard lock(mu_);
    if (selectedMode_ == "client") return;
    for (const auto& [key, entry] : hostedSessions_) {
      if (entry && sameSessionCode(entry->SessionCode, sessionCode)) {
        hosted = entry;
        break;
      }
    }
    if (!hosted || !hosted->State.Tracks.erase(trackID)) return;
    hosted->State.UpdatedAt = unixSeconds();
    wireState = serializeAudioSessionState(hosted->State);
    memberCount = hosted->MemberCount;
  }

  if (memberCount < 1) {
    syncStateOrReport(hosted->SessionCode, std::move(wireState));
  } else {
    ServiceCallResult broadcast =
        broadcastSessionEvent(hosted->SessionCode, json::Value{{"type", "stop"}, {"track_id", trackID}});
    if (!broadcast.ok()) {
      setLastError(fmt::format("Broadcast stop failed for {}/{}: {}", hosted->SessionCode, trackID,
                               broadcast.error->message));
    } else {
      applyHostedStateFromResponse(hosted, broadcast.response);
      clearRateLimitError();
    }
  }
  writeHostedSessionRestoreMarkers(hosted);
  persistStatus();
}

}  // namespace corvane
