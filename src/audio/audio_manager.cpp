// The track table: playing, pausing, stopping, mute and the position clock.
#include "audio/audio_manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <new>

#include "audio/audio_manager_track.h"

namespace corvane {

Error audioNotActiveError(const std::string& key) { return Error{fmt::format("audio '{}' is not active", key)}; }

Error tooManyTracksError() {
  return Error{fmt::format("too many active audio tracks (at most {}); stop one before playing another",
                           kMaxActiveTracks)};
}

namespace {

// Decoding and opening a stream run on whatever thread asked (a mod's sender, a
// timer): an exception there fails this one play, never the thread.
Result<PcmBuffer> loadGuarded(const PcmLoader& load, const std::string& audioPath) {
  try {
    return load(audioPath);
  } catch (const std::bad_alloc&) {
    return Error{"decode " + audioPath + ": not enough memory to decode"};
  } catch (const std::exception& e) {
    return Error{"decode " + audioPath + ": " + e.what()};
  }
}

}  // namespace

AudioManager::AudioManager(AudioManagerOptions options)
    : loadPcm_(options.loadPcm ? std::move(options.loadPcm) : PcmLoader(loadPCMData)),
      newTrack_(options.newTrack ? std::move(options.newTrack) : PlatformAudioTrackFactory(newPlatformAudioTrack)),
      clock_(options.clock ? std::move(options.clock) : steadyAudioClock()),
      fadeStep_(options.fadeStep),
      watchInterval_(options.watchInterval) {}

AudioManager::~AudioManager() { shutdown(); }

void AudioManager::shutdown() {
  shutdownSignal_.signal();
  StopAll();
  tasks_.joinAll();
}

AudioManager& bridgeAudio() {
  // Never destroyed: watchers and fades may still run while the process exits.
  static AudioManager* const manager = new AudioManager();
  return *manager;
}

Status AudioManager::Play(const std::string& key, const std::string& audioPath, bool loop, bool startPaused,
                          std::optional<double> volume, int64_t startOffsetMs, std::optional<AudioTrackOwner> owner) {
  if (key.empty()) return Error{"audio key is required"};
  if (audioPath.empty()) return Error{"audio path is required"};
  // Decoding happens before the table is locked: other tracks stay responsive.
  auto pcm = loadGuarded(loadPcm_, audioPath);
  if (!pcm) return pcm.error();
  const double initialVolume = volume ? clampAudioVolume(*volume) : 1.0;
  if (auto full = reserveTrackSlot(key)) return full;
  const bool muted = IsMuted();
  const int64_t length = *pcm ? static_cast<int64_t>((*pcm)->size()) : 0;
  const int64_t startMs = normalizeTrackPositionMs(startOffsetMs, durationMillisecondsFromPCM(length), loop);
  auto track = newAudioTrack(key, audioPath, *pcm, loop, startPaused, startMs, muted ? 0.0 : initialVolume,
                             initialVolume, initialVolume, owner);
  return installTrack(key, std::move(track), muted);
}

Status AudioManager::PlaySynced(const std::string& key, const std::string& audioPath, bool loop, double volume,
                                int64_t startLocalUnixMs, int64_t offsetMs) {
  if (key.empty()) return Error{"audio key is required"};
  if (audioPath.empty()) return Error{"audio path is required"};
  // Decoded first: the start is placed on the clock only once the audio is ready, and
  // the output settles the exact lead-in or skip as it writes its first byte.
  auto pcm = loadGuarded(loadPcm_, audioPath);
  if (!pcm) return pcm.error();
  const double initialVolume = clampAudioVolume(volume);
  if (auto full = reserveTrackSlot(key)) return full;
  const bool muted = IsMuted();
  const int64_t length = *pcm ? static_cast<int64_t>((*pcm)->size()) : 0;
  const int64_t durationMs = durationMillisecondsFromPCM(length);
  const int64_t startMs = normalizeTrackPositionMs(offsetMs, durationMs, loop);
  // The two clocks read together place the wall-clock start on the steady clock.
  const TimePoint now = clock_->now();
  const int64_t untilStartNs = startLocalUnixMs * 1'000'000 - clock_->unixNowNs();
  const TimePoint startAt = now + std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(untilStartNs));
  const int64_t missedMs = untilStartNs < 0 ? -untilStartNs / 1'000'000 : 0;
  const double playbackVolume = muted ? 0.0 : initialVolume;
  if (!loop && startMs + missedMs >= durationMs) {
    // Over already: on its last frame, it ends at once like any play past its end.
    return installTrack(key,
                        newAudioTrack(key, audioPath, *pcm, loop, false, durationMs, playbackVolume, initialVolume,
                                      initialVolume, std::nullopt),
                        muted);
  }
  return installTrack(key,
                      newAudioTrack(key, audioPath, *pcm, loop, false, startMs, playbackVolume, initialVolume,
                                    initialVolume, std::nullopt, startAt),
                      muted);
}

Status AudioManager::installTrack(const std::string& key, Result<AudioTrackPtr> track, bool openedMuted) {
  if (!track) {
    releaseTrackSlot();
    return track.error();
  }
  // A replaced track ends silently: no event, no session notification.
  if (auto previous = swapTrack(key, *track, openedMuted)) previous->player->Stop();
  if (auto failure = startWatcher(*track)) {
    if (removeTrackIfCurrent(*track)) (*track)->player->Stop();
    return failure;
  }
  return std::nullopt;
}

Status AudioManager::reserveTrackSlot(const std::string& key) {
  std::lock_guard lock(mu_);
  // Replacing a key's track keeps the count; streams being opened count already.
  if (!tracks_.contains(key) && tracks_.size() + openingTracks_ >= kMaxActiveTracks) return tooManyTracksError();
  ++openingTracks_;
  return std::nullopt;
}

void AudioManager::releaseTrackSlot() {
  std::lock_guard lock(mu_);
  --openingTracks_;
}

Result<AudioTrackPtr> AudioManager::newAudioTrack(const std::string& key, const std::string& audioPath,
                                                  PcmBuffer pcmData, bool loop, bool startPaused,
                                                  int64_t startOffsetMs, double playbackVolume, double currentVolume,
                                                  double defaultVolume, const std::optional<AudioTrackOwner>& owner,
                                                  std::optional<TimePoint> alignAt) {
  const int64_t length = pcmData ? static_cast<int64_t>(pcmData->size()) : 0;
  int64_t offset = pcmOffsetBytesFromMilliseconds(length, startOffsetMs, loop);
  const int64_t durationMs = durationMillisecondsFromPCM(length);
  int64_t positionMs = startOffsetMs;
  if (!loop && length > 0 && offset >= length) {
    // At or past the end: play the last frame so the track ends at once, through its watcher.
    offset = std::max<int64_t>(length - kFrameBytes, 0);
    positionMs = durationMs;
  }
  Result<PlatformAudioTrackPtr> player = Error{""};
  try {
    player = newTrack_(pcmData, loop, startPaused, offset, playbackVolume, alignAt);
  } catch (const std::exception& e) {
    return Error{std::string("audio output failed: ") + e.what()};
  }
  if (!player) return player.error();

  auto track = std::make_shared<AudioTrack>();
  track->key = key;
  track->audioPath = audioPath;
  track->pcmData = std::move(pcmData);
  track->player = std::move(*player);
  track->owner = owner;
  track->loop = loop;
  track->durationMs = durationMs;
  track->defaultVolume = clampAudioVolume(defaultVolume);
  track->paused = startPaused;
  track->positionMs = positionMs;
  // A synced track's clock runs from its aligned start, which may lie ahead (the lead-in
  // is not audio: the position stays at the start offset until then) or behind.
  if (!startPaused) track->startedAt = alignAt ? *alignAt : clock_->now();
  track->currentVolume = clampAudioVolume(currentVolume);
  return track;
}

AudioTrackPtr AudioManager::findTrackLocked(const std::string& key) {
  auto it = tracks_.find(key);
  return it == tracks_.end() ? nullptr : it->second;
}

AudioTrackPtr AudioManager::swapTrack(const std::string& key, AudioTrackPtr track, bool openedMuted) {
  std::lock_guard lock(mu_);
  --openingTracks_;
  // Mute may have changed while the stream was being opened: the state now in force
  // wins, applied under the lock so no later change can be overtaken.
  if (muted_ != openedMuted) (void)track->player->SetVolume(effectiveVolumeLocked(track->currentVolume));
  auto& slot = tracks_[key];
  AudioTrackPtr previous = std::move(slot);
  if (previous) cancelTrackFadeLocked(*previous);
  slot = std::move(track);
  return previous;
}

AudioTrackPtr AudioManager::removeTrack(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = tracks_.find(key);
  if (it == tracks_.end()) return nullptr;
  AudioTrackPtr track = std::move(it->second);
  tracks_.erase(it);
  cancelTrackFadeLocked(*track);
  return track;
}

bool AudioManager::removeTrackIfCurrent(const AudioTrackPtr& track) {
  std::lock_guard lock(mu_);
  auto it = tracks_.find(track->key);
  // Compare identities: a newer track put under the same key in between stays.
  if (it == tracks_.end() || it->second != track) return false;
  tracks_.erase(it);
  cancelTrackFadeLocked(*track);
  return true;
}

Status AudioManager::Pause(const std::string& key) {
  PlatformAudioTrackPtr player;
  {
    std::lock_guard lock(mu_);
    auto track = findTrackLocked(key);
    if (!track) return audioNotActiveError(key);
    refreshTrackPositionLocked(*track, clock_->now());
    track->paused = true;
    track->startedAt.reset();
    cancelTrackFadeLocked(*track);
    player = track->player;
  }
  return player->Pause();
}

Status AudioManager::Resume(const std::string& key) {
  PlatformAudioTrackPtr player;
  {
    std::lock_guard lock(mu_);
    auto track = findTrackLocked(key);
    if (!track) return audioNotActiveError(key);
    if (track->paused) {
      track->paused = false;
      track->startedAt = clock_->now();
    }
    player = track->player;
  }
  return player->Resume();
}

Status AudioManager::Stop(const std::string& key) {
  auto track = removeTrack(key);
  if (!track) return audioNotActiveError(key);
  track->player->Stop();
  return std::nullopt;
}

void AudioManager::StopAll() {
  std::map<std::string, AudioTrackPtr> stopped;
  {
    std::lock_guard lock(mu_);
    stopped.swap(tracks_);
    for (auto& [key, track] : stopped) cancelTrackFadeLocked(*track);
  }
  for (auto& [key, track] : stopped) track->player->Stop();
}

bool AudioManager::IsMuted() {
  std::lock_guard lock(mu_);
  return muted_;
}

bool AudioManager::SetMuted(bool muted) {
  return setMutedTo([muted](bool) { return muted; });
}

bool AudioManager::ToggleMuted() {
  return setMutedTo([](bool current) { return !current; });
}

bool AudioManager::setMutedTo(const std::function<bool(bool)>& next) {
  std::lock_guard lock(mu_);
  muted_ = next(muted_);
  // Applied under the lock (manager, then output): a volume change, fade step or new
  // track that raced this call either landed before it or sees the new mute state.
  // Owners' volumes stay as they were, so unmuting restores each track's own level.
  for (auto& [key, track] : tracks_) (void)track->player->SetVolume(effectiveVolumeLocked(track->currentVolume));
  return muted_;
}

Result<AudioTrackState> AudioManager::GetState(const std::string& key) {
  std::lock_guard lock(mu_);
  auto track = findTrackLocked(key);
  if (!track) return audioNotActiveError(key);
  AudioTrackState state;
  state.Key = track->key;
  state.Path = track->audioPath;
  state.IsPlaying = !track->paused && track->player->IsPlaying();
  state.IsPaused = track->paused;
  state.PositionMs = estimateTrackPositionLocked(*track, clock_->now());
  state.DurationMs = track->durationMs;
  state.Volume = track->currentVolume;
  state.Loop = track->loop;
  return state;
}

std::vector<std::string> AudioManager::ActiveKeys() {
  std::lock_guard lock(mu_);
  std::vector<std::string> keys;
  keys.reserve(tracks_.size());
  for (auto& [key, track] : tracks_) keys.push_back(key);
  return keys;
}

Status AudioManager::SetVolume(const std::string& key, double volume) {
  std::lock_guard lock(mu_);
  auto track = findTrackLocked(key);
  if (!track) return audioNotActiveError(key);
  track->currentVolume = clampAudioVolume(volume);
  // Under the lock, so a mute that follows cannot be overtaken by this volume.
  return track->player->SetVolume(effectiveVolumeLocked(track->currentVolume));
}

int64_t AudioManager::estimateTrackPositionLocked(const AudioTrack& track, TimePoint now) const {
  int64_t position = track.positionMs;
  if (!track.paused && track.startedAt && now > *track.startedAt) {
    position += std::chrono::duration_cast<std::chrono::milliseconds>(now - *track.startedAt).count();
  }
  if (position < 0 || track.durationMs <= 0) return 0;
  if (track.loop) return position % track.durationMs;
  return std::min(position, track.durationMs);
}

void AudioManager::refreshTrackPositionLocked(AudioTrack& track, TimePoint now) {
  track.positionMs = estimateTrackPositionLocked(track, now);
  // A start still ahead stays where it is: until then the position does not move.
  if (!track.paused && !(track.startedAt && *track.startedAt > now)) track.startedAt = now;
}

double AudioManager::effectiveVolumeLocked(double volume) const { return muted_ ? 0.0 : clampAudioVolume(volume); }

void AudioManager::cancelTrackFadeLocked(AudioTrack& track) {
  if (track.fadeCancel) {
    track.fadeCancel->signal();
    track.fadeCancel.reset();
  }
}

CancelSignalPtr AudioManager::resetTrackFadeLocked(AudioTrack& track) {
  cancelTrackFadeLocked(track);
  track.fadeCancel = std::make_shared<CancelSignal>();
  return track.fadeCancel;
}

}  // namespace corvane
