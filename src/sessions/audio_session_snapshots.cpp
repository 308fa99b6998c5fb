// What the control page and the status heartbeat show of the session manager, each
// taken under `mu_` in one piece.
#include <fmt/format.h>

#include <string>

#include "common/json.h"
#include "sessions/audio_session_manager.h"

namespace corvane {

namespace {

void appendKey(std::string& out, const char* key) {
  if (out.size() > 1) out += ',';
  out += json::escapeString(key);
  out += ':';
}
void appendString(std::string& out, const char* key, const std::string& value) {
  appendKey(out, key);
  out += json::escapeString(value);
}
void appendStringIfSet(std::string& out, const char* key, const std::string& value) {
  if (!value.empty()) appendString(out, key, value);
}
void appendInteger(std::string& out, const char* key, int64_t value) {
  appendKey(out, key);
  out += std::to_string(value);
}

}  // namespace

// Written by hand: the page reads the keys in this order, not sorted.
std::string AudioSessionUISnapshot::toJson() const {
  std::string out = "{";
  appendString(out, "mode", Mode);
  appendStringIfSet(out, "configured_join_code", ConfiguredJoinCode);
  appendStringIfSet(out, "host_session_code", HostSessionCode);
  appendStringIfSet(out, "host_mod_id", HostModID);
  appendInteger(out, "host_track_count", HostTrackCount);
  appendInteger(out, "host_connected_clients", HostConnectedClients);
  appendStringIfSet(out, "joined_session_code", JoinedSessionCode);
  appendStringIfSet(out, "joined_mod_id", JoinedModID);
  appendInteger(out, "joined_track_count", JoinedTrackCount);
  appendKey(out, "audio_muted");
  out += AudioMuted ? "true" : "false";
  appendStringIfSet(out, "last_error", LastError);
  appendString(out, "config_path", ConfigPath);
  appendString(out, "status_path", StatusPath);
  appendKey(out, "installed_mods");
  out += '[';
  for (size_t i = 0; i < InstalledMods.size(); ++i) {
    if (i > 0) out += ',';
    out += json::escapeString(InstalledMods[i]);
  }
  out += ']';
  appendString(out, "relay_clock_estimator", clockEstimatorName(RelayClock.estimator));
  appendInteger(out, "relay_clock_offset_ms", RelayClock.offsetMs);
  appendInteger(out, "relay_clock_error_ms", RelayClock.errorMs);
  appendInteger(out, "relay_clock_round_trip_ms", RelayClock.roundTripMs);
  appendInteger(out, "relay_clock_age_ms", RelayClock.ageMs);
  out += '}';
  return out;
}

// Both snapshots show the primary hosted session and the joined one under the same
// field names.
template <typename Snapshot>
void AudioSessionManager::copySessionsLocked(Snapshot& snapshot) {
  if (auto hosted = primaryHostedSessionLocked()) {
    snapshot.HostSessionCode = hosted->SessionCode;
    snapshot.HostModID = hosted->ModID;
    snapshot.HostTrackCount = static_cast<int64_t>(hosted->State.Tracks.size());
    snapshot.HostConnectedClients = hosted->MemberCount;
  }
  if (joinedSession_) {
    snapshot.JoinedSessionCode = joinedSession_->SessionCode;
    snapshot.JoinedModID = joinedSession_->ModID;
    snapshot.JoinedTrackCount = static_cast<int64_t>(joinedSession_->State.Tracks.size());
  }
}

AudioSessionUISnapshot AudioSessionManager::uiSnapshot(const std::vector<MonitoredMod>& mods) {
  AudioSessionUISnapshot snapshot;
  snapshot.ConfigPath = configPath_;
  snapshot.StatusPath = statusPath_;
  for (const auto& mod : mods) snapshot.InstalledMods.push_back(mod.Name);
  snapshot.RelayClock = clock_.reading();  // before `mu_`: the clock is never read under it

  // `mu_` for the whole read; the mute flag is asked for under it (lock order: the
  // manager, then the audio manager).
  std::lock_guard lock(mu_);
  snapshot.Mode = selectedMode_;
  snapshot.ConfiguredJoinCode = configuredCode_;
  snapshot.AudioMuted = audio().IsMuted();
  snapshot.LastError = lastError_;
  copySessionsLocked(snapshot);
  return snapshot;
}

LocalBridgeStatusSnapshot AudioSessionManager::bridgeStatusSnapshot() {
  LocalBridgeStatusSnapshot snapshot;
  std::lock_guard lock(mu_);
  snapshot.Mode = selectedMode_;
  snapshot.LastError = lastError_;
  copySessionsLocked(snapshot);
  return snapshot;
}

}  // namespace corvane
