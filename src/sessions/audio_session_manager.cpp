#include "sessions/audio_session_manager.h"

#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <span>
#include <thread>
#include <utility>

#include "audio/pcm.h"
#include "common/clock.h"
#include "common/debug_switch.h"
#include "common/event_fd.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/thread_entry.h"
#include "lib/inotify/inotify.h"
#include "sessions/audio_session_timer_guard.h"
#include "sessions/session_codes.h"

namespace corvane {

namespace {

AudioSessionDeps withDefaults(AudioSessionDeps deps) {
  if (!deps.callService) {
    deps.callService = [](const std::string& name, const json::Value& payload) {
      return appServices().request(name, payload);
    };
  }
  if (!deps.audio) deps.audio = &bridgeAudio();
  if (!deps.timers) deps.timers = newSystemTimerQueue();
  if (!deps.localNowMs) {
    deps.localNowMs = [] { return unixMillis(); };
    deps.systemClocks = true;
  }
  if (!deps.loadPcm) deps.loadPcm = [](const std::string& path) { return loadPCMData(path); };
  return deps;
}

}  // namespace

// The configuration loop's thread. The destructor stops and joins it, so the loop never
// runs on a manager that is gone. Between passes it sleeps until the next pass is due,
// the configuration file changes, or the manager goes away.
struct AudioSessionManager::LoopThread {
  RunFlag alive{true};
  std::optional<Inotify> configChanges;
  InotifyWatch configFolderWatch;
  std::string configName;
  std::thread thread;

  /// Watches the folder of the configuration file `configPath`; without the watch a
  /// change is found by the next pass.
  void watchConfig(const std::string& configPath) {
    const auto slash = configPath.find_last_of('/');
    if (slash == std::string::npos) return;
    auto made = Inotify::open();
    if (!made) return;
    auto watch = made->watchFolder(configPath.substr(0, slash), kConfigFileEvents);
    if (!watch) return;
    configChanges.emplace(std::move(*made));
    configFolderWatch = std::move(*watch);
    configName = configPath.substr(slash + 1);
  }

  /// Waits up to `interval`; false when the manager is going away or the run ended.
  bool sleepFor(std::chrono::milliseconds interval, const RunFlag& running) {
    const auto deadline = std::chrono::steady_clock::now() + interval;
    const int ended[] = {alive.endedFd(), running.endedFd()};
    while (alive.load() && running.load()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return true;
      if (!configChanges) {
        waitUntilReadable(ended, left);
        continue;
      }
      if (!configChanges->waitForEvents(left, ended)) continue;
      for (const InotifyEvent& event : configChanges->readEvents()) {
        if (event.endsWatch()) {
          configFolderWatch.ended();
          configChanges.reset();  // the passes find later changes
          return alive.load() && running.load();
        }
        if (event.overflowed() || event.name == configName) return alive.load() && running.load();
      }
    }
    return false;
  }
  void wakeToStop() { alive.store(false); }
  void stop() {
    wakeToStop();
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
  }

  // The file written in place or renamed in, made or removed.
  static constexpr uint32_t kConfigFileEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                                IN_DELETE_SELF | IN_MOVE_SELF;
};

AudioSessionManager::AudioSessionManager(AudioSessionDeps deps)
    : deps_(withDefaults(std::move(deps))),
      // On the system clocks the server clock times exchanges on the monotonic clock, as
      // the relay client does; an injected local clock serves as both.
      clock_(deps_.systemClocks ? ServerClock() : ServerClock(deps_.localNowMs)),
      timerGuard_(std::make_shared<TimerGuard>()) {}

AudioSessionManager::~AudioSessionManager() {
  if (loop_) loop_->stop();
  // A start in progress finishes first; later ones find the guard retired.
  timerGuard_->retire();
  std::map<std::string, TimerHandlePtr> pending;
  {
    std::lock_guard lock(mu_);
    pending.swap(scheduled_);
  }
  for (auto& [handle, timer] : pending) {
    if (timer) timer->cancel();
  }
}

ServiceCallResult AudioSessionManager::callService(const std::string& name, const json::Value& payload) {
  return deps_.callService(name, payload);
}

AudioManager& AudioSessionManager::audio() { return *deps_.audio; }

Status AudioSessionManager::initialize(const std::vector<MonitoredMod>& mods) {
  std::string dir = deps_.filesDir;
  if (dir.empty()) {
    auto exeDir = executableDir();
    if (!exeDir) return exeDir.error();
    dir = *exeDir;
  }
  configPath_ = joinPath({dir, kSessionConfigFileName});
  statusPath_ = joinPath({dir, kSessionStatusFileName});

  buildAssetIndex(mods);
  {
    std::lock_guard lock(mu_);
    mods_ = mods;
  }
  ensureConfigFile();

  // Every start begins without a chosen mode; the join code survives to be offered again.
  SessionConfigFile config = readSessionConfigFile(configPath_);
  if (!normalizeSessionMode(config.Mode).empty()) {
    if (auto err = writeConfig("", config.JoinCode); err && isDebug) {
      logf("Audio Session: Failed to reset launch mode: {}\n", err->message);
    }
    config = readSessionConfigFile(configPath_);
  }
  {
    std::lock_guard lock(mu_);
    selectedMode_ = normalizeSessionMode(config.Mode);
    configuredCode_ = normalizeSessionCode(config.JoinCode);
  }
  persistStatus();
  logf("Audio Session: Config {} | Status {}\n", configPath_, statusPath_);
  return std::nullopt;
}

void AudioSessionManager::start(const RunFlag& running) {
  if (loop_) return;
  loop_ = std::make_unique<LoopThread>();
  LoopThread* loop = loop_.get();
  loop->watchConfig(configPath_);
  loop->thread = std::thread([this, loop, &running] {
    // A pass that throws is logged and the loop goes on with the next one.
    runGuarded("Audio Session: Configuration loop pass", [this] { syncJoinConfig(); });
    while (running.load() && !shuttingDown_.load()) {
      runGuarded("Audio Session: Configuration loop pass", [this] { runLoopPass(); });
      if (!loop->sleepFor(untilNextPass(), running)) break;
    }
  });
}

std::chrono::milliseconds AudioSessionManager::untilNextPass() {
  const std::chrono::milliseconds every = deps_.loopInterval;
  // With an injected clock the loop cannot tell when a heartbeat falls due.
  if (!deps_.systemClocks) return every;
  std::lock_guard lock(mu_);
  if (selectedMode_ == "client" || !currentJoinCode_.empty() || hostedSessions_.empty()) return every;
  for (const auto& [key, hosted] : hostedSessions_) {
    // Only the default session, confirmed and with nobody in it: nothing is playing for
    // anyone else, and a pass has nothing to do before its next heartbeat. A mod's own
    // session, a member, a join or a failed heartbeat keep the usual pace.
    if (key != kDefaultHostSessionKey || !hosted || hosted->SessionCode.empty() || hosted->MemberCount > 0 ||
        !hosted->LastHeartbeat) {
      return every;
    }
    const auto due = std::chrono::ceil<std::chrono::milliseconds>(*hosted->LastHeartbeat + kHostedHeartbeatInterval -
                                                                   std::chrono::steady_clock::now());
    return std::clamp(due, every, std::max(every, std::chrono::milliseconds(kHostedHeartbeatInterval)));
  }
  return every;
}

void AudioSessionManager::runLoopPass() {
  syncJoinConfig();
  syncHostedSessions();
  keepRelayClockFresh();
}

void AudioSessionManager::shutdown() {
  // No configuration pass starts from here on, and no session is hosted any more: a
  // pass after the suspension would find no hosted session and make a new one, left
  // behind on the relay. The loop is not waited for (a pass may be in a service call).
  shuttingDown_ = true;
  if (loop_) loop_->wakeToStop();
  std::string joined;
  {
    std::lock_guard lock(mu_);
    joined = currentJoinCode_;
  }
  if (!joined.empty()) leaveJoinedSession(joined);
  suspendHostedSessions();
}

Status AudioSessionManager::configureHostMode() {
  if (auto err = writeConfig("host", "")) return err;
  std::string joined;
  {
    std::lock_guard lock(mu_);
    joined = currentJoinCode_;
  }
  if (!joined.empty()) leaveJoinedSession(joined);

  if (!hasSpecificHostedSession()) {
    auto [restored, restoreErr] = restoreHostedSessionsFromMarkers(true);
    // A restore that reclaimed something has written the status file itself.
    if (restored || restoreErr) return restoreErr;
    auto hosted = ensureHostedSession(kDefaultHostSessionKey, kPlaceholderHostModID, true);
    if (!hosted) return hosted.error();
    markHostedHeartbeat((*hosted)->SessionCode, sessionNow());
  }
  persistStatus();
  return std::nullopt;
}

Status AudioSessionManager::configureClientMode(const std::string& joinCode) {
  const std::string code = normalizeSessionCode(joinCode);
  if (code.empty()) return Error{"a valid session code is required"};
  if (auto err = writeConfig("client", code)) return err;
  clearHostedSessions();
  joinSession(code);  // its failures go to the last error
  return std::nullopt;
}

std::string AudioSessionManager::currentMode() {
  std::lock_guard lock(mu_);
  return selectedMode_ == "client" ? "client" : "host";
}

std::string AudioSessionManager::selectedMode() {
  std::lock_guard lock(mu_);
  return selectedMode_;
}

Status AudioSessionManager::writeConfig(const std::string& mode, const std::string& joinCode) {
  if (configPath_.empty()) return Error{"config path is not initialized"};
  SessionConfigFile config{normalizeSessionMode(mode), normalizeSessionCode(joinCode)};
  // Written before `mu_` is taken; the fields change only once the file holds them.
  if (auto err = writeSessionConfigFile(configPath_, config)) return err;
  {
    std::lock_guard lock(mu_);
    selectedMode_ = config.Mode;
    configuredCode_ = config.JoinCode;
  }
  persistStatus();
  return std::nullopt;
}

void AudioSessionManager::ensureConfigFile() {
  if (configPath_.empty()) return;
  struct stat info {};
  // Any kind of entry (a folder, a dangling link) counts as present.
  if (::lstat(configPath_.c_str(), &info) == 0) return;
  if (auto err = writeSessionConfigFile(configPath_, SessionConfigFile{}); err && isDebug) {
    logf("Audio Session: Failed to create config file {}: {}\n", configPath_, err->message);
  }
}

void AudioSessionManager::setLastError(const std::string& errText) {
  {
    std::lock_guard lock(mu_);
    lastError_ = errText;
  }
  logLine("Audio Session: " + errText);
  persistStatus();
}

void AudioSessionManager::clearRateLimitError() {
  {
    std::lock_guard lock(mu_);
    if (asciiLowered(lastError_).find("rate limit exceeded") == std::string::npos) return;
    lastError_.clear();
  }
  persistStatus();
}

std::string AudioSessionManager::lastError() {
  std::lock_guard lock(mu_);
  return lastError_;
}

void AudioSessionManager::persistStatus() {
  if (statusPath_.empty()) return;
  SessionStatusFile status;
  uint64_t seq = 0;
  {
    std::lock_guard lock(mu_);
    seq = ++statusSnapshotSeq_;
    status.Mode = selectedMode_;
    status.LastError = lastError_;
    std::set<std::string> listed;
    for (const auto& [key, hosted] : hostedSessions_) {
      if (!hosted || hosted->SessionCode.empty()) continue;
      const std::string normal = normalizeSessionCode(hosted->SessionCode);
      // One session stored under several keys is listed once.
      if (!listed.insert(normal.empty() ? asciiLowered(hosted->SessionCode) : normal).second) continue;
      status.HostedSessions.push_back(HostedSessionStatus{hosted->SessionCode, hosted->ModID,
                                                          static_cast<int64_t>(hosted->State.Tracks.size()),
                                                          hosted->MemberCount});
    }
    if (joinedSession_) {
      status.JoinedSession = JoinedSessionStatus{joinedSession_->SessionCode, joinedSession_->ModID,
                                                 static_cast<int64_t>(joinedSession_->State.Tracks.size())};
    }
  }
  status.UpdatedAt = unixSeconds();
  // Written after `mu_` is released. Writes take turns, and a snapshot older than the one
  // already written is dropped, so the file always ends with the newest state.
  std::lock_guard writeLock(statusWriteMu_);
  if (seq <= statusWrittenSeq_) return;
  statusWrittenSeq_ = seq;
  (void)writeSessionStatusFile(statusPath_, status);  // a failed write is retried by the next change
}

AudioSessionManager& sessionAudio() {
  // Never destroyed: timer and loop threads may still use it while the process ends.
  static AudioSessionManager* manager = new AudioSessionManager();
  return *manager;
}

}  // namespace corvane
