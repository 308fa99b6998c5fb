#pragma once
// The session manager: the one object that knows whether this machine hosts synced
// audio sessions or has joined one, and that turns session state into local playback.
//
// Its methods are spread over files by concern:
//   audio_session_manager.cpp   life cycle, mode switches, config loop, last error, status
//   audio_session_snapshots.cpp the control page's and the heartbeat's snapshots
//   audio_session_assets.cpp    asset index and server clock
//   audio_session_relay_clock.cpp round trips for the server clock while in a session
//   audio_session_scheduling.cpp synced track handles, timers, local playback
//   audio_session_hosting.cpp   hosted sessions: create, reuse, heartbeat, close, suspend
//   audio_session_markers.cpp   restore markers and reclaiming after a restart
//   audio_session_commands.cpp  a host mod's "audio_sync_command" messages, track ends
//   audio_session_joining.cpp   joined sessions, relay events, "Fix Audio"
//
// Locking: `mu_` guards every field below except the paths and the dependencies. It is
// not re-entrant, and it is never held across a service call, a file write, a log line
// or a clock read (the clock and the asset index have leaf locks of their own). Methods
// ending in "Locked" expect it held. Lock order: `mu_`, then the audio manager's lock.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "audio/audio_manager.h"
#include "common/error.h"
#include "common/json.h"
#include "common/run_flag.h"
#include "discovery/monitored_mod.h"
#include "mailbox/status_heartbeat.h"
#include "sessions/asset_index.h"
#include "sessions/server_clock.h"
#include "sessions/service_client.h"
#include "sessions/session_files.h"
#include "sessions/session_state.h"
#include "sessions/timer_queue.h"

namespace corvane {

inline constexpr const char* kDefaultHostSessionKey = "__corvane_host__";
inline constexpr const char* kPlaceholderHostModID = "corvane_host";
inline constexpr const char* kSyncedTrackPrefix = "synced:";

using SteadyTime = std::chrono::steady_clock::time_point;

struct HostedAudioSession {
  std::string SessionCode;
  std::string ModID;
  AudioSessionState State;
  int64_t CreatedAt = 0;  ///< Unix seconds
  int64_t MemberCount = 0;
  std::optional<SteadyTime> LastHeartbeat;  ///< none: never confirmed
};
using HostedSessionPtr = std::shared_ptr<HostedAudioSession>;

struct JoinedAudioSession {
  std::string SessionCode;
  std::string ModID;
  AudioSessionState State;
  SteadyTime JoinedAt{};
};

/// The control page's "/api/state" body (keys in this order; see toJson).
struct AudioSessionUISnapshot {
  std::string Mode;
  std::string ConfiguredJoinCode;
  std::string HostSessionCode;
  std::string HostModID;
  int64_t HostTrackCount = 0;
  int64_t HostConnectedClients = 0;
  std::string JoinedSessionCode;
  std::string JoinedModID;
  int64_t JoinedTrackCount = 0;
  bool AudioMuted = false;
  std::string LastError;
  std::string ConfigPath;
  std::string StatusPath;
  std::vector<std::string> InstalledMods;
  /// The relay clock, after every other key: "relay_clock_estimator" ("none",
  /// "one_way", "round_trip"), "relay_clock_offset_ms", "relay_clock_error_ms",
  /// "relay_clock_round_trip_ms" and "relay_clock_age_ms" (of the best round trip).
  ClockReading RelayClock;
  /// The snapshot as the page reads it: keys in the order above, empty texts left out
  /// where the page expects that.
  std::string toJson() const;
};

// LocalBridgeStatusSnapshot, what the "corvane_status" heartbeat tells every mod, is
// defined beside the heartbeat (mailbox/status_heartbeat.h).

/// Everything the manager reaches outside itself; tests replace any part.
/// How often a hosted session is confirmed with the relay, which forgets one left
/// unconfirmed.
inline constexpr std::chrono::seconds kHostedHeartbeatInterval{8};

struct AudioSessionDeps {
  ServiceCaller callService;           ///< empty: appServices().request
  AudioManager* audio = nullptr;       ///< nullptr: bridgeAudio()
  TimerQueuePtr timers;                ///< empty: newSystemTimerQueue()
  LocalClock localNowMs;               ///< empty: unixMillis (and the system clocks for the server clock)
  bool systemClocks = false;           ///< set when localNowMs was left empty
  std::function<Result<PcmBuffer>(const std::string&)> loadPcm;  ///< empty: loadPCMData
  std::string filesDir;  ///< where the config and status files go; empty: the executable's folder
  std::chrono::milliseconds loopInterval{2000};
  /// How early a delayed start's timer fires so the stream is open at the start time.
  int64_t startLeadMs = 300;
};

class AudioSessionManager {
 public:
  explicit AudioSessionManager(AudioSessionDeps deps = {});
  ~AudioSessionManager();
  AudioSessionManager(const AudioSessionManager&) = delete;
  AudioSessionManager& operator=(const AudioSessionManager&) = delete;

  // ---- life cycle, mode and files (audio_session_manager.cpp) ----
  Status initialize(const std::vector<MonitoredMod>& mods);
  /// Starts the configuration loop on its own thread; it ends once the pass under way
  /// (if any) is over after `running` goes false.
  void start(const RunFlag& running);
  /// Leaves the joined session and suspends the hosted ones (blocks on the calls).
  void shutdown();
  Status configureHostMode();
  Status configureClientMode(const std::string& joinCode);
  /// "client" only when "client" is selected; "host" otherwise.
  std::string currentMode();
  std::string selectedMode();
  Status writeConfig(const std::string& mode, const std::string& joinCode);
  void ensureConfigFile();
  void setLastError(const std::string& errText);
  void clearRateLimitError();
  std::string lastError();
  void persistStatus();
  const std::string& configPath() const { return configPath_; }
  const std::string& statusPath() const { return statusPath_; }
  /// One pass of the configuration loop (tests drive it by hand).
  void runLoopPass();

  // ---- snapshots (audio_session_snapshots.cpp) ----
  AudioSessionUISnapshot uiSnapshot(const std::vector<MonitoredMod>& mods);
  LocalBridgeStatusSnapshot bridgeStatusSnapshot();

  // ---- asset index and server clock (audio_session_assets.cpp) ----
  void buildAssetIndex(const std::vector<MonitoredMod>& mods);
  Result<AudioAsset> resolveHostAsset(const MonitoredMod& mod, const std::string& fullPath);
  std::optional<AudioAsset> findAssetForPlayback(const std::string& assetHash, const std::string& relativePath);
  void updateServerTime(int64_t serverNowMs);
  int64_t currentEstimatedServerMs();
  int64_t localTimeFromServerMs(int64_t serverMs);
  int64_t localNowMs();

  // ---- keeping the server clock fresh (audio_session_relay_clock.cpp) ----
  /// The empty post that times a round trip (true when answered 200); set once before
  /// `start`. Without one no post is made for the clock.
  void setRelayClockProbe(std::function<bool()> probe);
  /// A timed send post (monotonic microseconds) and the relay's time in its answer
  /// (0: the answer carried none).
  void addRelayRoundTrip(int64_t sentUs, int64_t answeredUs, int64_t serverNowMs);
  ClockReading relayClockReading();
  /// `exchanges` empty posts in a row, on the calling thread; stops at a failure.
  void probeRelayClock(int exchanges);
  /// A short burst of round trips, so what is scheduled next converts with a corrected
  /// clock; longer, within bounds, while none of them was quick.
  void probeRelayClockBurst();
  /// The burst, unless a quick round trip already pins the clock.
  void probeRelayClockUnlessPinned();
  /// One step of the configuration loop: a burst for a session that is new, or whose
  /// best round trip is old, else one post when none came for a while.
  void keepRelayClockFresh();

  // ---- scheduling (audio_session_scheduling.cpp) ----
  /// Plays or arms one synced track at the time its record says; failures go to the
  /// last error only.
  void scheduleTrackPlayback(const std::string& sessionCode, const AudioSessionTrack& track);
  void pauseOrCancelTrack(const std::string& sessionCode, const std::string& trackID);
  void stopTrackPlayback(const std::string& sessionCode, const std::string& trackID);
  void stopTrackPlaybackLocked(const std::string& sessionCode, const std::string& trackID);
  bool cancelScheduledTimer(const std::string& handle);
  /// The position a record has reached now (reads the clock: never call with `mu_` held).
  int64_t estimateTrackOffsetMs(const AudioSessionTrack& track);
  bool isTrackPlaybackCurrent(const std::string& handle, const AudioAsset& asset, const AudioSessionTrack& track,
                              int64_t desiredOffsetMs);
  size_t scheduledCount();

  // ---- hosted sessions (audio_session_hosting.cpp) ----
  /// The steady "now" of heartbeats and join polls; it follows the injected local clock
  /// when one is given, so tests move it by hand.
  SteadyTime sessionNow();
  Result<HostedSessionPtr> ensureHostedSession(const std::string& modKey, const std::string& modID,
                                               bool createIfMissing);
  void syncHostedSessions();
  /// How long the configuration loop may sleep after a pass.
  std::chrono::milliseconds untilNextPass();
  bool hasSpecificHostedSession();
  HostedSessionPtr primaryHostedSessionLocked();
  std::vector<HostedSessionPtr> uniqueHostedSessions();
  void markHostedHeartbeat(const std::string& sessionCode, SteadyTime at);
  bool updateHostedMemberCount(const std::string& sessionCode, int64_t memberCount);
  void removeHostedSession(const std::string& sessionCode);
  void clearHostedSessions();
  void suspendHostedSessions();
  /// Whether a state in `response` replaced the hosted session's state.
  bool applyHostedStateFromResponse(const HostedSessionPtr& hosted, const std::optional<json::Value>& response);

  // ---- restore markers (audio_session_markers.cpp) ----
  Result<HostedSessionPtr> resumeHostedSessionByCode(const std::string& dynamicDataPath,
                                                     const std::string& sessionCode, const std::string& modID,
                                                     const AudioSessionRestoreMarker& marker);
  void writeHostedSessionRestoreMarkers(const HostedSessionPtr& hosted);
  /// (restored any, first error)
  std::pair<bool, Status> restoreHostedSessionsFromMarkers(bool restorePlayback);
  void restoreHostedSessionPlayback(const HostedSessionPtr& hosted);
  void stopSessionPlaybackExcept(const std::string& sessionCode, const std::set<std::string>& keepHandles);

  // ---- synced commands (audio_session_commands.cpp) ----
  Status handleLocalSyncedCommand(const MonitoredMod& mod, const json::Value& payload);
  /// The audio manager's report of a track that left the table on its own.
  void handleTrackFinished(const std::string& handle, const std::string& eventType);
  void handleHostedTrackEnded(const std::string& sessionCode, const std::string& trackID);

  // ---- joined sessions (audio_session_joining.cpp) ----
  void syncJoinConfig();
  void joinSession(const std::string& sessionCode);
  void leaveJoinedSession(const std::string& sessionCode);
  void clearJoinedSessionLocal(const std::string& sessionCode);
  bool shouldDropJoinedSession(const std::string& sessionCode, const Status& err);
  /// A copy of the joined session, or none when not joined.
  std::optional<JoinedAudioSession> joinedSessionCopy();
  /// True for every "audio_session_event" (consumed, never merged into an inbox).
  bool handleServerEvent(const json::Value& event);
  void applyRelayEvent(const json::Value& event);
  /// "Fix Audio".
  Status resyncAudio();
  Status resyncJoinedAudio();
  Status resyncHostedAudio();

 private:
  template <typename Snapshot>
  void copySessionsLocked(Snapshot& snapshot);
  /// The hosted session a create or heartbeat answer describes: its mod id (else
  /// `fallbackModID`), member count and `state` (stamped now when it carries no time).
  HostedSessionPtr hostedSessionFromAnswer(const ServiceCallResult& answer, const std::string& code,
                                           const std::string& fallbackModID, AudioSessionState state);
  /// The mod's first session is the placeholder session the host already shared, claimed
  /// for `modID` (its mod id set under `mu` before the call): a heartbeat naming the mod
  /// tells the relay, and the session is stored under `modKey` as well. None when the
  /// relay has forgotten it (a new session is to be made); the call's error otherwise,
  /// with the placeholder given back.
  std::optional<Result<HostedSessionPtr>> takeOverPlaceholderSession(const HostedSessionPtr& placeholder,
                                                                     const std::string& modKey,
                                                                     const std::string& modID);
  /// Stores `wireState` with "corvane.audio_session.sync_state"; a failure becomes the
  /// last error "Sync state failed for <code>: <error>".
  void syncStateOrReport(const std::string& sessionCode, json::Value wireState);
  // Steps of the hosted and synced-command code (audio_session_hosting.cpp,
  // audio_session_commands.cpp, audio_session_joining.cpp).
  void endHostedSessions(const std::string& serviceName);
  ServiceCallResult broadcastSessionEvent(const std::string& sessionCode, json::Value event);
  Status adoptBroadcastEvent(const HostedSessionPtr& hosted, const ServiceCallResult& broadcast);
  void finishSyncedCommand(const HostedSessionPtr& hosted);
  Status syncedPlay(const MonitoredMod& mod, const json::Value& payload, const HostedSessionPtr& hosted,
                    const std::string& trackID, int64_t delayMs);
  Status syncedStop(const HostedSessionPtr& hosted, const std::string& trackID);
  Status syncedPause(const HostedSessionPtr& hosted, const std::string& trackID);
  Status syncedResume(const HostedSessionPtr& hosted, const std::string& trackID, int64_t delayMs);
  Status syncedStopAll(const HostedSessionPtr& hosted);
  std::optional<AudioSessionTrack> hostedTrackRecord(const std::string& sessionCode, const std::string& trackID);
  int64_t naturalEndServerMs(const AudioSessionTrack& track);
  void runHostSetUp();

  // Dependencies (set once in the constructor).
  ServiceCallResult callService(const std::string& name, const json::Value& payload);
  AudioManager& audio();
  AudioSessionDeps deps_;
  ServerClock clock_;
  AssetIndex assets_;

  std::string configPath_;
  std::string statusPath_;

  std::mutex mu_;
  std::mutex statusWriteMu_;  // a leaf: one status write at a time, in order
  uint64_t statusSnapshotSeq_ = 0;   // under mu_: numbers the status snapshots
  uint64_t statusWrittenSeq_ = 0;    // under statusWriteMu_: the newest snapshot written
  std::vector<MonitoredMod> mods_;
  std::map<std::string, HostedSessionPtr> hostedSessions_;
  std::shared_ptr<JoinedAudioSession> joinedSession_;
  std::string selectedMode_;
  std::string configuredCode_;
  std::string currentJoinCode_;
  std::optional<SteadyTime> lastJoinPoll_;
  std::string lastError_;
  std::map<std::string, TimerHandlePtr> scheduled_;

  // The clock's round trips (audio_session_relay_clock.cpp).
  std::function<bool()> relayClockProbe_;
  std::atomic<int> relayStampsPosts_{-1};  // -1 unknown, 0 no, 1 yes
  /// Set by shutdown: no configuration pass starts and no session is hosted after it.
  std::atomic<bool> shuttingDown_{false};
  std::atomic<int64_t> lastRoundTripUs_{0};
  std::atomic<int64_t> lastClockBurstUs_{0};
  std::string clockSessions_;  // the configuration loop's own: the sessions it last saw

  struct LoopThread;
  std::unique_ptr<LoopThread> loop_;
  /// Armed starts hold it: the destructor waits for a start that is running and
  /// turns later ones into no-ops.
  struct TimerGuard;
  std::shared_ptr<TimerGuard> timerGuard_;
};

/// "synced:" + session code + ":" + track id.
std::string syncedTrackHandle(const std::string& sessionCode, const std::string& trackID);
/// Splits at the first ":" after the prefix; both parts trimmed and non-empty.
std::optional<std::pair<std::string, std::string>> parseSyncedTrackHandle(const std::string& handle);
/// True when the lower-cased error text contains "not found" or "expired".
bool shouldRecreateHostedSession(const Status& err);
bool shouldUpdateHostedModID(const std::string& modKey, const std::string& currentModID,
                             const std::string& requestedModID);
int64_t extractAudioSessionMemberCount(const std::optional<json::Value>& response);
/// The position a record has reached at server time `serverNowMs`: a playing record
/// with a start time moves on by the time since then; any other keeps its offset.
int64_t trackOffsetAtServerMs(const AudioSessionTrack& track, int64_t serverNowMs);
/// The lead the members get: "delayMs" when given (negative: 0; unreadable: 400),
/// else 400 with members and 0 without.
int64_t resolveRequestedSyncedDelayMs(const json::Value* payload, const HostedAudioSession* hosted);
bool isModActiveForRestore(const MonitoredMod& mod);
bool isRecentFile(const std::string& path, std::chrono::milliseconds window);

/// The one manager of the process (`sessionAudio`), created empty on first use.
AudioSessionManager& sessionAudio();

}  // namespace corvane
