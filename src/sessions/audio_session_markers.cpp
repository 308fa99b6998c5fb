// Reclaiming hosted sessions after a restart. Each host mod's folder holds a restore
// marker with its session code and tracks, rewritten after every change; a start that
// finds a fresh marker of a mod the game is running asks the server for that session
// back and plays its tracks again.
#include <fmt/format.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <utility>

#include "common/clock.h"
#include "common/dynamic_readers.h"
#include "common/log.h"
#include "sessions/audio_session_manager.h"
#include "sessions/session_codes.h"

namespace corvane {

namespace {

/// How recently a mod's mailbox must have moved for the game to count as running it.
constexpr auto kModActiveWindow = std::chrono::seconds(15);

bool mentionsNotFound(const Error& err) { return asciiLowered(err.message).find("not found") != std::string::npos; }

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

bool isRecentFile(const std::string& path, std::chrono::milliseconds window) {
  if (window.count() <= 0) return false;
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return false;
  struct timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const int64_t modifiedMs = int64_t{info.st_mtim.tv_sec} * 1000 + info.st_mtim.tv_nsec / 1'000'000;
  const int64_t nowMs = int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1'000'000;
  return nowMs - modifiedMs <= window.count();  // a time in the future counts as recent
}

bool isModActiveForRestore(const MonitoredMod& mod) {
  if (mod.DynamicDataPath.empty()) return false;
  const auto window = std::chrono::duration_cast<std::chrono::milliseconds>(kModActiveWindow);
  return isRecentFile(mod.DynamicDataPath + "/outbox.json", window) ||
         isRecentFile(mod.DynamicDataPath + "/inbox.state.json", window);
}

Result<HostedSessionPtr> AudioSessionManager::resumeHostedSessionByCode(const std::string& dynamicDataPath,
                                                                        const std::string& sessionCode,
                                                                        const std::string& modID,
                                                                        const AudioSessionRestoreMarker& marker) {
  const std::string code = normalizeSessionCode(sessionCode);
  if (code.empty()) return Error{"session code is required"};

  ServiceCallResult answer = callService("corvane.audio_session.heartbeat", json::Value{{"session_code", code}});
  if (!answer.ok()) return *answer.error;
  const json::Value empty = json::Value::object();
  const json::Value& response = answer.response ? *answer.response : empty;

  const json::Value* rawState = field(response, "state");
  AudioSessionState state = parseAudioSessionState(rawState && rawState->is_object() ? rawState : nullptr);
  // A server that kept the session but not its tracks: the marker remembers them.
  if (state.Tracks.empty() && !marker.State.Tracks.empty()) state = marker.State;
  HostedSessionPtr hosted = hostedSessionFromAnswer(answer, code, modID, std::move(state));
  hosted->LastHeartbeat = sessionNow();

  const std::string key = dynamicDataPath.empty() ? std::string(kDefaultHostSessionKey) : dynamicDataPath;
  HostedSessionPtr previous;
  {
    std::lock_guard lock(mu_);
    if (auto it = hostedSessions_.find(key); it != hostedSessions_.end()) previous = it->second;
    hostedSessions_[key] = hosted;
    auto def = hostedSessions_.find(kDefaultHostSessionKey);
    // The default key follows too when it held the session this one replaces: the
    // replaced session is silenced below and must not be kept alive as the default.
    if (def == hostedSessions_.end() || !def->second ||
        equalsIgnoringCase(def->second->ModID, kPlaceholderHostModID) || (previous && def->second == previous)) {
      hostedSessions_[kDefaultHostSessionKey] = hosted;
    }
    lastError_.clear();
  }
  if (previous && !sameSessionCode(previous->SessionCode, code)) stopSessionPlaybackExcept(previous->SessionCode, {});

  logf("Audio Session: Reclaimed session {} for {}", code, hosted->ModID);
  writeHostedSessionRestoreMarkers(hosted);
  persistStatus();
  clearRateLimitError();
  return hosted;
}

void AudioSessionManager::writeHostedSessionRestoreMarkers(const HostedSessionPtr& hosted) {
  if (!hosted) return;
  std::vector<std::string> folders;
  std::string code;
  std::string modID;
  AudioSessionState state;
  {
    std::lock_guard lock(mu_);
    code = hosted->SessionCode;
    if (code.empty()) return;
    for (const auto& [key, entry] : hostedSessions_) {
      if (key != kDefaultHostSessionKey && entry && sameSessionCode(entry->SessionCode, code)) folders.push_back(key);
    }
    modID = hosted->ModID;
    state = hosted->State;
  }
  for (const std::string& folder : folders) writeAudioSessionRestoreMarker(folder, code, modID, state);
}

std::pair<bool, Status> AudioSessionManager::restoreHostedSessionsFromMarkers(bool restorePlayback) {
  if (currentMode() == "client") return {false, std::nullopt};
  std::vector<MonitoredMod> mods;
  {
    std::lock_guard lock(mu_);
    mods = mods_;
  }
  bool restoredAny = false;
  Status firstErr;
  for (const MonitoredMod& mod : mods) {
    if (!isModActiveForRestore(mod)) continue;
    AudioSessionRestoreMarker marker = readAudioSessionRestoreMarker(mod.DynamicDataPath);
    if (marker.SessionCode.empty()) continue;
    const std::string modID = marker.ModID.empty() ? mod.Name : marker.ModID;
    auto resumed = resumeHostedSessionByCode(mod.DynamicDataPath, marker.SessionCode, modID, marker);
    if (resumed) {
      if (restorePlayback) restoreHostedSessionPlayback(*resumed);
      restoredAny = true;
    } else if (mentionsNotFound(resumed.error())) {
      removeAudioSessionRestoreMarker(mod.DynamicDataPath);
    } else if (!firstErr) {
      firstErr = Error{fmt::format("restore {} failed: {}", mod.Name, resumed.error().message)};
    }
  }
  if (restoredAny) persistStatus();
  return {restoredAny, firstErr};
}

void AudioSessionManager::restoreHostedSessionPlayback(const HostedSessionPtr& hosted) {
  if (!hosted) return;
  // Reclaimed tracks are placed from the relay's time: at start-up the clock may have
  // only the first, slow round trips of a busy start, and a track placed with them
  // stays where it was put (a later pass finds it close enough to leave it).
  probeRelayClockUnlessPinned();
  std::string code;
  std::vector<AudioSessionTrack> playing;
  {
    std::lock_guard lock(mu_);
    code = hosted->SessionCode;
    for (const auto& [trackID, track] : hosted->State.Tracks) {
      if (!isPauseEvent(track.EventType)) playing.push_back(track);
    }
  }
  std::set<std::string> keep;
  for (const AudioSessionTrack& track : playing) keep.insert(syncedTrackHandle(code, track.TrackID));
  stopSessionPlaybackExcept(code, keep);
  for (const AudioSessionTrack& track : playing) scheduleTrackPlayback(code, track);
}

void AudioSessionManager::stopSessionPlaybackExcept(const std::string& sessionCode,
                                                    const std::set<std::string>& keepHandles) {
  if (sessionCode.empty()) return;
  // The prefix ends in ":", so "ABCDE-1234" never matches handles of "ABCDE-12345".
  const std::string prefix = std::string(kSyncedTrackPrefix) + sessionCode + ":";
  std::vector<TimerHandlePtr> cancelled;
  {
    std::lock_guard lock(mu_);
    for (auto it = scheduled_.begin(); it != scheduled_.end();) {
      if (startsWith(it->first, prefix) && !keepHandles.count(it->first)) {
        cancelled.push_back(std::move(it->second));
        it = scheduled_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Outside mu_: the timer queue's lock is never taken under the manager's.
  for (const TimerHandlePtr& timer : cancelled) {
    if (timer) timer->cancel();
  }
  for (const std::string& key : audio().ActiveKeys()) {
    if (startsWith(key, prefix) && !keepHandles.count(key)) audio().Stop(key);
  }
}

}  // namespace corvane
