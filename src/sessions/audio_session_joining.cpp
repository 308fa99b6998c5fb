// Joined sessions: following the configuration file into client mode (join, re-join
// every 10 s, drop, leave) or into host mode, the relay's "audio_session_event" events
// that carry the host's changes to every member, and "Fix Audio".
#include <fmt/format.h>

#include <chrono>

#include "common/clock.h"
#include "common/dynamic_readers.h"
#include "sessions/audio_session_manager.h"
#include "sessions/session_codes.h"

namespace corvane {

namespace {

constexpr auto kRejoinInterval = std::chrono::seconds(10);

bool mentionsAny(const Error& err, std::initializer_list<const char*> needles) {
  const std::string lowered = asciiLowered(err.message);
  for (const char* needle : needles) {
    if (lowered.find(needle) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

void AudioSessionManager::syncJoinConfig() {
  const SessionConfigFile config = readSessionConfigFile(configPath_);
  const std::string mode = normalizeSessionMode(config.Mode);
  const std::string code = normalizeSessionCode(config.JoinCode);
  std::string joinedCode;
  std::optional<SteadyTime> lastPoll;
  {
    std::lock_guard lock(mu_);
    selectedMode_ = mode;
    configuredCode_ = code;
    joinedCode = currentJoinCode_;
    lastPoll = lastJoinPoll_;
  }

  if (mode == "client") {
    if (code.empty()) {
      if (!joinedCode.empty()) leaveJoinedSession(joinedCode);
      return;
    }
    const bool rejoinDue = !lastPoll || sessionNow() - *lastPoll >= kRejoinInterval ||
                           sessionNow() < *lastPoll;  // a clock set back: due as well
    if (!sameSessionCode(joinedCode, code) || rejoinDue) {
      joinSession(code);
    }
    return;
  }
  if (mode == "host") {
    // Leaving and hosting happen in separate ticks.
    if (!joinedCode.empty()) {
      leaveJoinedSession(joinedCode);
      return;
    }
    runHostSetUp();
    return;
  }
  if (!joinedCode.empty()) leaveJoinedSession(joinedCode);
  runHostSetUp();
}

// Host mode (or no mode) needs a hosted session: a mod's own one, one reclaimed from a
// marker, or the default one.
void AudioSessionManager::runHostSetUp() {
  if (hasSpecificHostedSession()) return;
  auto [restoredAny, restoreErr] = restoreHostedSessionsFromMarkers(true);
  if (restoreErr) setLastError(fmt::format("Host session restore failed: {}", restoreErr->message));
  if (restoredAny) return;
  auto ensured = ensureHostedSession(kDefaultHostSessionKey, kPlaceholderHostModID, true);
  if (!ensured) setLastError(fmt::format("Host session setup failed: {}", ensured.error().message));
}

void AudioSessionManager::joinSession(const std::string& sessionCode) {
  bool alreadyJoined = false;
  {
    std::lock_guard lock(mu_);
    alreadyJoined = sameSessionCode(currentJoinCode_, sessionCode);
  }
  // A first join (or one after the session was lost) times a few round trips first, so
  // the tracks it schedules are converted with the corrected clock.
  if (!alreadyJoined) probeRelayClockBurst();
  ServiceCallResult answer = callService("corvane.audio_session.join", json::Value{{"session_code", sessionCode}});
  if (!answer.ok()) {
    {
      std::lock_guard lock(mu_);
      lastJoinPoll_ = sessionNow();
    }
    if (shouldDropJoinedSession(sessionCode, answer.error)) clearJoinedSessionLocal(sessionCode);
    setLastError(fmt::format("Join {} failed: {}", sessionCode, answer.error->message));
    return;
  }

  const json::Value empty = json::Value::object();
  const json::Value& response = answer.response ? *answer.response : empty;
  const json::Value* session = field(response, "session");
  const json::Value* rawState = field(response, "state");
  AudioSessionState state = parseAudioSessionState(rawState && rawState->is_object() ? rawState : nullptr);
  const std::string modID = session && session->is_object() ? getStringValue(*session, "mod_id") : std::string();
  // Handles and timers use the code in its one normal form.
  std::string code = normalizeSessionCode(sessionCode);
  if (code.empty()) code = sessionCode;

  auto joined = std::make_shared<JoinedAudioSession>();
  joined->SessionCode = code;
  joined->ModID = modID;
  joined->State = state;
  const SteadyTime now = sessionNow();
  joined->JoinedAt = now;
  {
    std::lock_guard lock(mu_);
    if (joinedSession_ && !sameSessionCode(joinedSession_->SessionCode, code)) {
      for (const auto& [trackID, track] : joinedSession_->State.Tracks) {
        stopTrackPlaybackLocked(joinedSession_->SessionCode, trackID);
      }
    }
    joinedSession_ = joined;
    currentJoinCode_ = code;
    lastJoinPoll_ = now;
    lastError_.clear();
  }
  // Tracks already playing at the right place are left alone by the scheduler.
  for (const auto& [trackID, track] : state.Tracks) {
    if (!isPauseEvent(track.EventType)) scheduleTrackPlayback(code, track);
  }
  persistStatus();
  clearRateLimitError();
}

bool AudioSessionManager::shouldDropJoinedSession(const std::string& sessionCode, const Status& err) {
  if (!err || !mentionsAny(*err, {"not found", "expired", "offline"})) return false;
  std::lock_guard lock(mu_);
  return joinedSession_ && sameSessionCode(joinedSession_->SessionCode, sessionCode);
}

void AudioSessionManager::leaveJoinedSession(const std::string& sessionCode) {
  callService("corvane.audio_session.leave", json::Value{{"session_code", sessionCode}});  // result ignored
  clearJoinedSessionLocal(sessionCode);
}

void AudioSessionManager::clearJoinedSessionLocal(const std::string& /*sessionCode*/) {
  const SteadyTime now = sessionNow();
  {
    std::lock_guard lock(mu_);
    if (joinedSession_) {
      for (const auto& [trackID, track] : joinedSession_->State.Tracks) {
        stopTrackPlaybackLocked(joinedSession_->SessionCode, trackID);
      }
    }
    joinedSession_.reset();
    currentJoinCode_.clear();
    lastJoinPoll_ = now;
  }
  persistStatus();
}

std::optional<JoinedAudioSession> AudioSessionManager::joinedSessionCopy() {
  std::lock_guard lock(mu_);
  if (!joinedSession_) return std::nullopt;
  return *joinedSession_;
}

bool AudioSessionManager::handleServerEvent(const json::Value& event) {
  if (asciiLowered(getStringValue(event, "channel")) != "audio_session_event") return false;
  applyRelayEvent(event);
  return true;
}

void AudioSessionManager::applyRelayEvent(const json::Value& event) {
  const std::string eventCode = getStringValue(event, "session_code");
  const std::string type = normalizedEventType(getStringValue(event, "type"));
  if (eventCode.empty() || type.empty()) return;
  // The clock is read before mu_ is taken, never under it.
  const int64_t serverNowMs = type == "pause" ? currentEstimatedServerMs() : 0;

  std::unique_lock lock(mu_);
  if (!joinedSession_ || !sameSessionCode(joinedSession_->SessionCode, eventCode)) return;
  const std::string code = joinedSession_->SessionCode;
  AudioSessionState& state = joinedSession_->State;
  const std::string trackID = getStringValue(event, "track_id");

  if (type == "play") {
    AudioSessionTrack track = parseAudioSessionTrackFromEvent(&event, "play");
    track.EventType = type;
    state.Tracks[track.TrackID] = track;
    state.UpdatedAt = unixSeconds();
    lock.unlock();
    scheduleTrackPlayback(code, track);
  } else if (type == "stop") {
    state.Tracks.erase(trackID);
    state.UpdatedAt = unixSeconds();
    lock.unlock();
    stopTrackPlayback(code, trackID);
  } else if (type == "pause") {
    // Each member works the paused position out itself; the event's offset is not read.
    bool known = false;
    if (auto it = state.Tracks.find(trackID); it != state.Tracks.end()) {
      AudioSessionTrack& record = it->second;
      record.OffsetMs = trackOffsetAtServerMs(record, serverNowMs);
      record.EventType = "pause";
      record.StartAtMs = 0;
      record.UpdatedAt = unixSeconds();
      known = true;
    }
    lock.unlock();
    if (known) pauseOrCancelTrack(code, trackID);
  } else if (type == "stop_all") {
    std::map<std::string, AudioSessionTrack> stopped;
    stopped.swap(state.Tracks);
    state.UpdatedAt = unixSeconds();
    lock.unlock();
    for (const auto& [id, track] : stopped) stopTrackPlayback(code, id);
  } else {
    lock.unlock();  // a type we do not know changes nothing
  }
  persistStatus();
}

Status AudioSessionManager::resyncAudio() {
  std::map<std::string, TimerHandlePtr> armed;
  {
    std::lock_guard lock(mu_);
    armed.swap(scheduled_);
  }
  // Outside mu_: the timer queue's lock is never taken under the manager's.
  for (auto& [handle, timer] : armed) {
    if (timer) timer->cancel();
  }
  // Every local track stops, synced or not; the mods are not told.
  for (const std::string& key : audio().ActiveKeys()) audio().Stop(key);
  if (currentMode() == "client") return resyncJoinedAudio();
  return resyncHostedAudio();
}

Status AudioSessionManager::resyncJoinedAudio() {
  std::string code;
  {
    std::lock_guard lock(mu_);
    code = normalizeSessionCode(currentJoinCode_);
    if (code.empty()) code = normalizeSessionCode(configuredCode_);
  }
  if (code.empty()) return Error{"no host session code is set"};
  clearJoinedSessionLocal(code);
  joinSession(code);
  std::string lastErr;
  {
    std::lock_guard lock(mu_);
    if (joinedSession_ && sameSessionCode(joinedSession_->SessionCode, code)) return std::nullopt;
    lastErr = lastError_;
  }
  if (!lastErr.empty()) return Error{lastErr};
  return Error{fmt::format("could not reconnect to {}", code)};
}

Status AudioSessionManager::resyncHostedAudio() {
  auto [restoredAny, firstErr] = restoreHostedSessionsFromMarkers(true);
  std::vector<HostedSessionPtr> sessions = uniqueHostedSessions();
  if (sessions.empty()) {
    if (firstErr) return firstErr;
    if (restoredAny) sessions = uniqueHostedSessions();
    if (sessions.empty()) return Error{"no synced audio session is active"};
  }
  for (const HostedSessionPtr& hosted : sessions) {
    std::string code;
    json::Value wireState;
    {
      std::lock_guard lock(mu_);
      code = hosted->SessionCode;
      wireState = serializeAudioSessionState(hosted->State);
    }
    if (code.empty()) continue;
    // One failing call does not hold up the others; the first failure is reported.
    json::Value sync = json::Value::object();
    sync["session_code"] = code;
    sync["state"] = std::move(wireState);
    ServiceCallResult synced = callService("corvane.audio_session.sync_state", sync);
    if (!synced.ok()) {
      if (!firstErr) firstErr = synced.error;
    } else {
      clearRateLimitError();
    }
    ServiceCallResult heartbeat = callService("corvane.audio_session.heartbeat", json::Value{{"session_code", code}});
    if (!heartbeat.ok()) {
      if (!firstErr) firstErr = heartbeat.error;
    } else {
      updateHostedMemberCount(code, extractAudioSessionMemberCount(heartbeat.response));
      markHostedHeartbeat(code, sessionNow());
      clearRateLimitError();
    }
    restoreHostedSessionPlayback(hosted);
  }
  persistStatus();
  return firstErr;
}

}  // namespace corvane
