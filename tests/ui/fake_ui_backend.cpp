/*
 * Keeps the fake's state and call log behind one mutex so server threads and the test can touch
 * them at once. backend() returns lambdas capturing this, so the FakeUiBackend must outlive what
 * it returns. Joins and resyncs record their call, wait in actionPause with the lock released, and
 * only then finish, so a test can see a call recorded while its result is still pending.
 */
#include "fake_ui_backend.h"

#include <thread>

#include "common/json.h"
#include "sessions/session_codes.h"

namespace corvane::testing {

FakeUiBackend::FakeUiBackend() { state_.installedMods = {"Alpha Mod", "Beta <Mod>"}; }

// The state is copied under the lock first, then the JSON is built without holding it. The key
// lambda puts a comma before every key but the first, and text with omitEmpty drops empty values,
// so an empty host code produces no key at all.
std::string FakeUiBackend::snapshotJson() {
  FakeUiState s = state();
  std::string out = "{";
  bool first = true;
  auto key = [&](const char* name) {
    if (!first) out += ',';
    first = false;
    out += json::escapeString(name) + ":";
  };
  auto text = [&](const char* name, const std::string& value, bool omitEmpty) {
    if (omitEmpty && value.empty()) return;
    key(name);
    out += json::escapeString(value);
  };
  auto number = [&](const char* name, int64_t value) {
    key(name);
    out += std::to_string(value);
  };
  text("mode", s.mode, false);
  text("configured_join_code", s.configuredJoinCode, true);
  text("host_session_code", s.hostSessionCode, true);
  text("host_mod_id", s.hostModID, true);
  number("host_track_count", s.hostTrackCount);
  number("host_connected_clients", s.hostConnectedClients);
  text("joined_session_code", s.joinedSessionCode, true);
  text("joined_mod_id", s.joinedModID, true);
  number("joined_track_count", s.joinedTrackCount);
  key("audio_muted");
  out += s.audioMuted ? "true" : "false";
  text("last_error", s.lastError, true);
  text("config_path", "/fake/audio_sync_config.json", false);
  text("status_path", "/fake/audio_sync_status.json", false);
  key("installed_mods");
  out += "[";
  for (size_t i = 0; i < s.installedMods.size(); ++i) out += (i ? "," : "") + json::escapeString(s.installedMods[i]);
  out += "]";
  // Both relay clock keys appear together, and only while the estimator name is not empty.
  if (!s.relayClockEstimator.empty()) {
    text("relay_clock_estimator", s.relayClockEstimator, false);
    number("relay_clock_error_ms", s.relayClockErrorMs);
  }
  out += "}";
  return out;
}

FakeUiState FakeUiBackend::state() {
  std::lock_guard lock(mu_);
  return state_;
}

std::vector<std::string> FakeUiBackend::calls() {
  std::lock_guard lock(mu_);
  return calls_;
}

void FakeUiBackend::hold(bool held) {
  {
    std::lock_guard lock(mu_);
    held_ = held;
  }
  released_.notify_all();
}

void FakeUiBackend::actionPause() {
  // The lock is released for the sleep so snapshots and other calls go on meanwhile; wait rechecks
  // held_ under the lock, so a release before the wait or a spurious wakeup cannot hang it.
  std::unique_lock lock(mu_);
  auto delay = state_.actionDelay;
  lock.unlock();
  std::this_thread::sleep_for(delay);
  lock.lock();
  released_.wait(lock, [this] { return !held_; });
}

ui::UiBackend FakeUiBackend::backend() {
  ui::UiBackend b;
  b.snapshotJson = [this] { return snapshotJson(); };
  b.configureHostMode = [this]() -> Status {
    std::lock_guard lock(mu_);
    calls_.push_back("host");
    state_.mode = "host";
    state_.configuredJoinCode.clear();
    state_.joinedSessionCode.clear();
    state_.hostSessionCode = state_.hostCodeToCreate;
    state_.lastError.clear();
    return std::nullopt;
  };
  b.configureClientMode = [this](const std::string& joinCode) -> Status {
    std::string code = normalizeSessionCode(joinCode);
    {
      std::lock_guard lock(mu_);
      calls_.push_back("client " + joinCode);
      // A code that does not normalise is still logged as typed, but it is refused before any
      // pause or state change.
      if (code.empty()) return Error{"a valid session code is required"};
    }
    actionPause();
    std::lock_guard lock(mu_);
    state_.mode = "client";
    state_.configuredJoinCode = code;
    state_.hostSessionCode.clear();
    if (state_.joinSucceeds) {
      state_.joinedSessionCode = code;
      state_.lastError.clear();
    } else {
      state_.joinedSessionCode.clear();
      state_.lastError = "session not found";
    }
    return std::nullopt;
  };
  b.resyncAudio = [this]() -> Status {
    {
      std::lock_guard lock(mu_);
      calls_.push_back("resync");
    }
    actionPause();
    std::lock_guard lock(mu_);
    if (!state_.resyncError.empty()) return Error{state_.resyncError};
    return std::nullopt;
  };
  b.setMuted = [this](bool muted) {
    std::lock_guard lock(mu_);
    calls_.push_back(muted ? "mute true" : "mute false");
    state_.audioMuted = muted;
  };
  b.toggleMuted = [this] {
    std::lock_guard lock(mu_);
    calls_.push_back("toggle");
    state_.audioMuted = !state_.audioMuted;
  };
  // This is only counted; the atomic lets the test read it without taking the mutex.
  b.requestShutdown = [this] { shutdownRequests_.fetch_add(1); };
  return b;
}

}  // namespace corvane::testing
