#pragma once
// The audio manager: the one process-wide table of playing tracks, each under a
// string key (its handle). Mods reach it through their audio commands, the synced
// session code through its own calls, the control page through mute.
//
// Lock order: the session manager's mutex, then `mu_`, then an output stream's own
// mutex. Output operations run after `mu_` is released, except `IsPlaying` in
// `GetState`, the creation of a replacement stream in `Seek`/`Restart`, and every
// `SetVolume` (volume changes, fade steps, mute): applying volumes under `mu_` is what
// makes mute win every race. The track-finished handler (the session manager) is
// called with `mu_` released. The PCM cache's and the warm pool's mutexes are leaves:
// decoding (`loadPcm_`) runs before `mu_` is taken.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_manager_clock.h"
#include "audio/audio_manager_tasks.h"
#include "audio/pcm.h"
#include "audio/platform_audio_track.h"
#include "common/error.h"

namespace corvane {

/// Who hears about a track's end: the mod whose inbox gets the "audio_event".
/// Events are posted only when both fields are non-empty.
struct AudioTrackOwner {
  std::string DynamicDataPath;
  std::string SessionID;
};

/// What `GetState` reports about one track.
struct AudioTrackState {
  std::string Key;
  std::string Path;
  bool IsPlaying = false;
  bool IsPaused = false;
  int64_t PositionMs = 0;
  int64_t DurationMs = 0;
  double Volume = 0;
  bool Loop = false;
};

/// Decodes a file into the output format (normally `loadPCMData` with its cache).
using PcmLoader = std::function<Result<PcmBuffer>(const std::string& audioPath)>;
/// Told about every track that ended ("ended") or failed ("error"), owned or not.
using TrackFinishedHandler = std::function<void(const std::string& key, const std::string& eventType)>;

struct AudioManagerOptions {
  PcmLoader loadPcm;                    ///< empty: loadPCMData
  PlatformAudioTrackFactory newTrack;   ///< empty: newPlatformAudioTrack
  std::shared_ptr<AudioClock> clock;    ///< empty: the steady clock
  std::chrono::milliseconds fadeStep{40};
  std::chrono::milliseconds watchInterval{100};
};

/// Tracks playing at once, per process. Each holds a PulseAudio connection and two
/// threads (writer, watcher). A PulseAudio server serves at most 64 client connections
/// (its native protocol's limit), shared with every other program of the desktop, the
/// game included; we keep to half of that: far more than any mod layers at once, and
/// never enough to lock the player's other sound out.
inline constexpr size_t kMaxActiveTracks = 32;

struct AudioTrack;  // one table entry; audio_manager_track.h
using AudioTrackPtr = std::shared_ptr<AudioTrack>;

class AudioManager {
 public:
  /// An empty table, not muted.
  explicit AudioManager(AudioManagerOptions options = {});
  /// Stops every track and waits for the watchers and fades.
  ~AudioManager();
  AudioManager(const AudioManager&) = delete;
  AudioManager& operator=(const AudioManager&) = delete;

  /// Decodes `audioPath` and plays it under `key`, replacing (silently) any track there.
  Status Play(const std::string& key, const std::string& audioPath, bool loop, bool startPaused,
              std::optional<double> volume, int64_t startOffsetMs, std::optional<AudioTrackOwner> owner);
  /// Plays a synced track with no owner so that the sound leaving the output at the
  /// local Unix time `startLocalUnixMs` is `offsetMs` into the audio, and at any later
  /// time t, `offsetMs` + (t − start) (modulo the length for a looping track). Decodes
  /// first (a cached file: at once), opens the stream, and the stream's writer settles
  /// the rest as it writes its first byte, counting the output's latency: a start still
  /// ahead is preceded by silence, one already past skips the time missed. So the call
  /// may come early (the lead-in is silence; `GetState` reports `offsetMs` until the
  /// start and counts from there) or late. Replaces any track under `key` at once.
  Status PlaySynced(const std::string& key, const std::string& audioPath, bool loop, double volume,
                    int64_t startLocalUnixMs, int64_t offsetMs);
  Status Pause(const std::string& key);
  Status Resume(const std::string& key);
  /// Removes the track without an event or session notification.
  Status Stop(const std::string& key);
  void StopAll();

  bool IsMuted();
  /// Returns the value now in force.
  bool SetMuted(bool muted);
  bool ToggleMuted();

  Result<AudioTrackState> GetState(const std::string& key);
  std::vector<std::string> ActiveKeys();

  /// Fades to `targetVolume` (else the start volume, else 1), resuming a paused track.
  Status FadeIn(const std::string& key, int64_t durationMs, std::optional<double> targetVolume);
  /// Fades to silence, then stops the track without an event.
  Status FadeOut(const std::string& key, int64_t durationMs);
  /// Replaces the output stream at `positionMs`; a paused track stays paused.
  Status Seek(const std::string& key, int64_t positionMs);
  /// Replaces the output stream at 0 and plays.
  Status Restart(const std::string& key);
  /// The owner's volume; the output gets 0 while muted. Does not end a fade.
  Status SetVolume(const std::string& key, double volume);

  /// Connects the session manager; until then finished tracks only reach their owner.
  void setTrackFinishedHandler(TrackFinishedHandler handler);

  /// Stops every track and waits for all background tasks. Later tracks get no watcher.
  void shutdown();

 private:
  using TimePoint = AudioClock::TimePoint;

  Result<AudioTrackPtr> newAudioTrack(const std::string& key, const std::string& audioPath, PcmBuffer pcmData,
                                      bool loop, bool startPaused, int64_t startOffsetMs, double playbackVolume,
                                      double currentVolume, double defaultVolume,
                                      const std::optional<AudioTrackOwner>& owner,
                                      std::optional<TimePoint> alignAt = std::nullopt);
  /// Puts a newly opened track under `key` and starts its watcher (or undoes the slot).
  Status installTrack(const std::string& key, Result<AudioTrackPtr> track, bool openedMuted);
  AudioTrackPtr swapTrack(const std::string& key, AudioTrackPtr track, bool openedMuted);
  Status reserveTrackSlot(const std::string& key);
  void releaseTrackSlot();
  AudioTrackPtr removeTrack(const std::string& key);
  bool removeTrackIfCurrent(const AudioTrackPtr& track);
  AudioTrackPtr findTrackLocked(const std::string& key);
  bool setMutedTo(const std::function<bool(bool)>& next);

  Status startFade(const std::string& key, int64_t durationMs, std::optional<double> targetVolume, bool stopAfter,
                   bool resumeIfPaused);
  void runFade(const std::string& key, TimePoint start, double startVolume, double targetVolume, int64_t durationMs,
               bool stopAfter, const CancelSignalPtr& cancel);
  Status setVolumeForFade(const std::string& key, double volume, const CancelSignal& cancel);
  void stopAfterFade(const std::string& key, const CancelSignal& cancel);
  Status replaceTrackAtPosition(const std::string& key, int64_t positionMs, bool forceResume);

  Status startWatcher(AudioTrackPtr track);
  void watchTrack(const AudioTrackPtr& track, TimePoint firstCheck);
  void finishTrack(const AudioTrackPtr& track, const std::string& eventType, const Status& playbackErr);
  void dispatchTrackEvent(const AudioTrack& track, const std::string& eventType, const std::string& errText);

  int64_t estimateTrackPositionLocked(const AudioTrack& track, TimePoint now) const;
  void refreshTrackPositionLocked(AudioTrack& track, TimePoint now);
  double effectiveVolumeLocked(double volume) const;
  static void cancelTrackFadeLocked(AudioTrack& track);
  static CancelSignalPtr resetTrackFadeLocked(AudioTrack& track);

  PcmLoader loadPcm_;
  PlatformAudioTrackFactory newTrack_;
  std::shared_ptr<AudioClock> clock_;
  std::chrono::milliseconds fadeStep_;
  std::chrono::milliseconds watchInterval_;

  std::mutex mu_;  // guards tracks_, muted_ and the mutable fields of every track in it
  std::map<std::string, AudioTrackPtr> tracks_;
  bool muted_ = false;
  size_t openingTracks_ = 0;  // plays past the track limit check whose stream is not in tracks_ yet

  std::mutex handlerMu_;  // leaf: guards trackFinished_ only
  TrackFinishedHandler trackFinished_;

  CancelSignal shutdownSignal_;
  AudioTaskGroup tasks_;
};

/// The process-wide manager, created empty and unmuted on first use and never destroyed.
AudioManager& bridgeAudio();

/// "audio '<key>' is not active"
Error audioNotActiveError(const std::string& key);
/// "too many active audio tracks (at most 32); stop one before playing another"
Error tooManyTracksError();

}  // namespace corvane
