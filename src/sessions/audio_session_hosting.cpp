// Hosted sessions: the table of sessions this machine keeps open on the relay, one per
// host mod plus the default one, created, reused, kept alive by heartbeats, recreated
// when the server has forgotten them, and closed or suspended at the end.
#include <fmt/format.h>

#include <chrono>
#include <set>

#include "common/clock.h"
#include "common/dynamic_readers.h"
#include "common/log.h"
#include "sessions/audio_session_manager.h"
#include "sessions/session_codes.h"

namespace corvane {

namespace {

bool messageContains(const Status& err, const char* needle) {
  return err && asciiLowered(err->message).find(needle) != std::string::npos;
}

bool isPlaceholderModID(const std::string& modID) { return equalsIgnoringCase(modID, kPlaceholderHostModID); }

/// The one spelling a code is told apart by (codes the server made up are kept as given).
std::string codeIdentity(const std::string& code) {
  const std::string normal = normalizeSessionCode(code);
  return normal.empty() ? asciiLowered(code) : normal;
}

}  // namespace

SteadyTime AudioSessionManager::sessionNow() {
  if (deps_.localNowMs) return SteadyTime(std::chrono::milliseconds(deps_.localNowMs()));
  return std::chrono::steady_clock::now();
}

bool shouldRecreateHostedSession(const Status& err) {
  return messageContains(err, "not found") || messageContains(err, "expired");
}

bool shouldUpdateHostedModID(const std::string& modKey, const std::string& currentModID,
                             const std::string& requestedModID) {
  if (trimSpace(requestedModID).empty() || equalsIgnoringCase(requestedModID, currentModID)) return false;
  // The placeholder never replaces a real mod id of the default session.
  if (modKey == kDefaultHostSessionKey && isPlaceholderModID(requestedModID)) return trimSpace(currentModID).empty();
  return true;
}

int64_t extractAudioSessionMemberCount(const std::optional<json::Value>& response) {
  if (!response) return 0;
  const json::Value* session = field(*response, "session");
  if (session && session->is_object()) return getInt64Value(*session, "member_count", 0);
  return getInt64Value(*response, "member_count", 0);
}

HostedSessionPtr AudioSessionManager::hostedSessionFromAnswer(const ServiceCallResult& answer,
                                                              const std::string& code,
                                                              const std::string& fallbackModID,
                                                              AudioSessionState state) {
  if (state.UpdatedAt == 0) state.UpdatedAt = unixSeconds();
  std::string sessionModID;
  if (answer.response) {
    if (const json::Value* session = field(*answer.response, "session"); session && session->is_object()) {
      sessionModID = getStringValue(*session, "mod_id");
    }
  }
  auto hosted = std::make_shared<HostedAudioSession>();
  hosted->SessionCode = code;
  hosted->ModID = sessionModID.empty() ? fallbackModID : sessionModID;
  hosted->State = std::move(state);
  hosted->CreatedAt = unixSeconds();
  hosted->MemberCount = extractAudioSessionMemberCount(answer.response);
  return hosted;
}

Result<HostedSessionPtr> AudioSessionManager::ensureHostedSession(const std::string& modKey, const std::string& modID,
                                                                  bool createIfMissing) {
  if (createIfMissing && shuttingDown_.load()) return Error{"shutting down"};
  const std::string key = modKey.empty() ? std::string(kDefaultHostSessionKey) : modKey;
  const std::string requested = trimSpace(modID).empty() ? std::string(kPlaceholderHostModID) : modID;
  const bool isDefaultKey = key == kDefaultHostSessionKey;

  HostedSessionPtr sharedDefault;
  HostedSessionPtr placeholder;
  {
    std::lock_guard lock(mu_);
    if (auto it = hostedSessions_.find(key); it != hostedSessions_.end() && it->second) {
      HostedSessionPtr entry = it->second;
      if (isDefaultKey || entry->ModID.empty() || equalsIgnoringCase(entry->ModID, requested)) {
        if (shouldUpdateHostedModID(key, entry->ModID, requested)) entry->ModID = requested;
        return entry;
      }
      // A mod key whose session belongs to another mod: that mod's session is not ours.
      hostedSessions_.erase(it);
    }
    if (!isDefaultKey) {
      auto def = hostedSessions_.find(kDefaultHostSessionKey);
      if (def != hostedSessions_.end() && def->second && !def->second->ModID.empty() &&
          equalsIgnoringCase(def->second->ModID, requested)) {
        sharedDefault = def->second;
        if (shouldUpdateHostedModID(kDefaultHostSessionKey, sharedDefault->ModID, requested)) {
          sharedDefault->ModID = requested;
        }
        hostedSessions_[key] = sharedDefault;
      } else if (createIfMissing && def != hostedSessions_.end() && def->second &&
                 !def->second->SessionCode.empty() && isPlaceholderModID(def->second->ModID)) {
        // The code on the host's page, which players may have joined already: the mod
        // plays in it rather than in a new one. Claimed now, so that a second mod asking
        // at the same time gets a session of its own. (A mod that only asks for the
        // session it hosted before is told about that one, as the relay keeps it.)
        placeholder = def->second;
        placeholder->ModID = requested;
      }
    }
  }
  if (sharedDefault) {
    persistStatus();
    return sharedDefault;
  }
  if (placeholder) {
    if (auto taken = takeOverPlaceholderSession(placeholder, key, requested)) return std::move(*taken);
  }

  json::Value payload = json::Value::object();
  payload["mod_id"] = requested;
  payload["resume_only"] = !createIfMissing;
  ServiceCallResult answer = callService("corvane.audio_session.create", payload);
  if (!answer.ok()) return *answer.error;
  const json::Value empty = json::Value::object();
  const json::Value& response = answer.response ? *answer.response : empty;

  const std::string code = getStringValue(response, "session_code");
  if (code.empty()) return Error{"service did not return a session code"};

  const json::Value* rawState = field(response, "state");
  HostedSessionPtr hosted = hostedSessionFromAnswer(
      answer, code, requested, parseAudioSessionState(rawState && rawState->is_object() ? rawState : nullptr));
  // No heartbeat mark: the next loop pass confirms it unless the caller marks it.

  {
    std::lock_guard lock(mu_);
    hostedSessions_[key] = hosted;
    if (!isDefaultKey) {
      auto def = hostedSessions_.find(kDefaultHostSessionKey);
      if (def == hostedSessions_.end() || !def->second || isPlaceholderModID(def->second->ModID)) {
        hostedSessions_[kDefaultHostSessionKey] = hosted;
      }
    }
    lastError_.clear();
  }
  logf("Audio Session: Host session for {} is {}", requested, code);
  persistStatus();
  clearRateLimitError();
  return hosted;
}

std::optional<Result<HostedSessionPtr>> AudioSessionManager::takeOverPlaceholderSession(
    const HostedSessionPtr& placeholder, const std::string& modKey, const std::string& modID) {
  std::string code;
  {
    std::lock_guard lock(mu_);
    code = placeholder->SessionCode;
  }
  ServiceCallResult answer =
      callService("corvane.audio_session.heartbeat", json::Value{{"session_code", code}, {"mod_id", modID}});
  if (!answer.ok()) {
    if (shouldRecreateHostedSession(answer.error)) {
      // Nobody can join it any more: the mod gets a new session, shown in its place.
      removeHostedSession(code);
      return std::nullopt;
    }
    {
      std::lock_guard lock(mu_);
      if (placeholder->ModID == modID) placeholder->ModID = kPlaceholderHostModID;
    }
    return Result<HostedSessionPtr>(*answer.error);
  }
  const int64_t members = extractAudioSessionMemberCount(answer.response);
  const SteadyTime confirmedAt = sessionNow();
  {
    std::lock_guard lock(mu_);
    placeholder->MemberCount = members;
    placeholder->LastHeartbeat = confirmedAt;
    hostedSessions_[modKey] = placeholder;
    lastError_.clear();
  }
  logf("Audio Session: Host session for {} is {}", modID, code);
  persistStatus();
  clearRateLimitError();
  return Result<HostedSessionPtr>(placeholder);
}

void AudioSessionManager::syncHostedSessions() {
  if (currentMode() != "host") return;
  for (const HostedSessionPtr& hosted : uniqueHostedSessions()) {
    std::string code;
    std::string modID;
    std::optional<SteadyTime> lastHeartbeat;
    {
      std::lock_guard lock(mu_);
      code = hosted->SessionCode;
      modID = hosted->ModID;
      lastHeartbeat = hosted->LastHeartbeat;
    }
    if (code.empty()) continue;
    if (lastHeartbeat) {
      // A clock set back makes the last confirmation lie ahead: then it is due too.
      const auto since = sessionNow() - *lastHeartbeat;
      if (since >= std::chrono::seconds(0) && since < kHostedHeartbeatInterval) continue;
    }

    ServiceCallResult answer = callService("corvane.audio_session.heartbeat", json::Value{{"session_code", code}});
    if (answer.ok()) {
      if (updateHostedMemberCount(code, extractAudioSessionMemberCount(answer.response))) persistStatus();
      markHostedHeartbeat(code, sessionNow());
      clearRateLimitError();
      continue;
    }
    if (shouldRecreateHostedSession(answer.error)) {
      // The server has forgotten it: the default key gets a fresh session for the same mod.
      removeHostedSession(code);
      auto recreated = ensureHostedSession(kDefaultHostSessionKey, modID, true);
      if (!recreated) {
        setLastError(fmt::format("Host session refresh failed: {}", recreated.error().message));
      } else {
        markHostedHeartbeat((*recreated)->SessionCode, sessionNow());
      }
      continue;
    }
    setLastError(fmt::format("Host session refresh failed: {}", answer.error->message));
  }
}

bool AudioSessionManager::hasSpecificHostedSession() {
  std::lock_guard lock(mu_);
  for (const auto& [key, hosted] : hostedSessions_) {
    if (key != kDefaultHostSessionKey && hosted && !hosted->SessionCode.empty()) return true;
  }
  return false;
}

HostedSessionPtr AudioSessionManager::primaryHostedSessionLocked() {
  HostedSessionPtr byDefault;
  if (auto it = hostedSessions_.find(kDefaultHostSessionKey); it != hostedSessions_.end()) byDefault = it->second;
  if (byDefault && !isPlaceholderModID(byDefault->ModID)) return byDefault;
  for (const auto& [key, hosted] : hostedSessions_) {
    if (key != kDefaultHostSessionKey && hosted) return hosted;
  }
  return byDefault;
}

std::vector<HostedSessionPtr> AudioSessionManager::uniqueHostedSessions() {
  std::lock_guard lock(mu_);
  std::vector<HostedSessionPtr> sessions;
  std::set<std::string> seen;
  for (const auto& [key, hosted] : hostedSessions_) {
    if (!hosted || hosted->SessionCode.empty()) continue;
    if (seen.insert(codeIdentity(hosted->SessionCode)).second) sessions.push_back(hosted);
  }
  return sessions;
}

void AudioSessionManager::markHostedHeartbeat(const std::string& sessionCode, SteadyTime at) {
  std::lock_guard lock(mu_);
  for (const auto& [key, hosted] : hostedSessions_) {
    if (hosted && sameSessionCode(hosted->SessionCode, sessionCode)) hosted->LastHeartbeat = at;
  }
}

bool AudioSessionManager::updateHostedMemberCount(const std::string& sessionCode, int64_t memberCount) {
  std::lock_guard lock(mu_);
  bool changed = false;
  for (const auto& [key, hosted] : hostedSessions_) {
    if (!hosted || !sameSessionCode(hosted->SessionCode, sessionCode)) continue;
    if (hosted->MemberCount != memberCount) changed = true;
    hosted->MemberCount = memberCount;
  }
  return changed;
}

void AudioSessionManager::removeHostedSession(const std::string& sessionCode) {
  std::lock_guard lock(mu_);
  std::erase_if(hostedSessions_, [&](const auto& entry) {
    return entry.second && sameSessionCode(entry.second->SessionCode, sessionCode);
  });
}

void AudioSessionManager::clearHostedSessions() { endHostedSessions("corvane.audio_session.close"); }

void AudioSessionManager::suspendHostedSessions() { endHostedSessions("corvane.audio_session.suspend"); }

// Closing (client switch) and suspending (shutdown) differ only in the service: the
// table empties at once, then each session is ended on the server and goes silent here.
void AudioSessionManager::endHostedSessions(const std::string& serviceName) {
  struct Ending {
    std::string code;
    std::vector<std::string> trackIDs;
  };
  std::vector<Ending> ending;
  {
    std::lock_guard lock(mu_);
    std::set<std::string> seen;
    for (const auto& [key, hosted] : hostedSessions_) {
      if (!hosted || hosted->SessionCode.empty() || !seen.insert(codeIdentity(hosted->SessionCode)).second) continue;
      Ending one{hosted->SessionCode, {}};
      for (const auto& [trackID, track] : hosted->State.Tracks) one.trackIDs.push_back(trackID);
      ending.push_back(std::move(one));
    }
    hostedSessions_.clear();
  }
  for (const Ending& one : ending) {
    callService(serviceName, json::Value{{"session_code", one.code}});  // answer and failure ignored
    for (const std::string& trackID : one.trackIDs) stopTrackPlayback(one.code, trackID);
  }
  persistStatus();
}

bool AudioSessionManager::applyHostedStateFromResponse(const HostedSessionPtr& hosted,
                                                       const std::optional<json::Value>& response) {
  if (!hosted || !response) return false;
  const json::Value* rawState = field(*response, "state");
  if (!rawState || !rawState->is_object()) return false;
  AudioSessionState state = parseAudioSessionState(rawState);
  std::lock_guard lock(mu_);
  hosted->State = std::move(state);
  return true;
}

}  // namespace corvane
