// Fades, seeks and restarts: everything that changes a playing track's volume over
// time or replaces its output stream.
#include <algorithm>

#include "audio/audio_manager.h"
#include "audio/audio_manager_track.h"
#include "common/log.h"

namespace corvane {

Status AudioManager::FadeIn(const std::string& key, int64_t durationMs, std::optional<double> targetVolume) {
  return startFade(key, durationMs, targetVolume, /*stopAfter=*/false, /*resumeIfPaused=*/true);
}

Status AudioManager::FadeOut(const std::string& key, int64_t durationMs) {
  return startFade(key, durationMs, 0.0, /*stopAfter=*/true, /*resumeIfPaused=*/false);
}

Status AudioManager::Seek(const std::string& key, int64_t positionMs) {
  return replaceTrackAtPosition(key, positionMs, /*forceResume=*/false);
}

Status AudioManager::Restart(const std::string& key) { return replaceTrackAtPosition(key, 0, /*forceResume=*/true); }

Status AudioManager::startFade(const std::string& key, int64_t durationMs, std::optional<double> targetVolume,
                               bool stopAfter, bool resumeIfPaused) {
  PlatformAudioTrackPtr player;
  CancelSignalPtr cancel;
  double startVolume;
  double finalVolume;
  {
    std::lock_guard lock(mu_);
    auto track = findTrackLocked(key);
    if (!track) return audioNotActiveError(key);
    const auto now = clock_->now();
    if (!track->paused) refreshTrackPositionLocked(*track, now);
    startVolume = track->currentVolume;
    if (targetVolume) {
      finalVolume = clampAudioVolume(*targetVolume);
    } else {
      finalVolume = track->defaultVolume > 0 ? track->defaultVolume : 1.0;
    }
    if (resumeIfPaused && track->paused) {
      track->paused = false;
      track->startedAt = now;
    }
    cancel = resetTrackFadeLocked(*track);
    player = track->player;
  }
  if (resumeIfPaused) {
    if (auto err = player->Resume()) return err;
  }
  if (durationMs > 0) {
    // The fade is timed from the request, however late its task gets going.
    const auto start = clock_->now();
    const bool started = tasks_.spawn([this, key, start, startVolume, finalVolume, durationMs, stopAfter, cancel] {
      // The fade task's entry: a failure ends this fade alone, the track plays on.
      try {
        runFade(key, start, startVolume, finalVolume, durationMs, stopAfter, cancel);
      } catch (const std::exception& e) {
        logf("Audio: Fade of {} failed: {}\n", key, e.what());
      } catch (...) {
        logf("Audio: Fade of {} failed\n", key);
      }
    });
    if (!started) return Error{"audio fade failed: no thread to run it"};
    return std::nullopt;
  }
  if (auto err = SetVolume(key, finalVolume)) return err;
  if (stopAfter) return Stop(key);
  return std::nullopt;
}

void AudioManager::runFade(const std::string& key, TimePoint start, double startVolume, double targetVolume,
                           int64_t durationMs, bool stopAfter, const CancelSignalPtr& cancel) {
  auto nextTick = start + fadeStep_;
  while (true) {
    if (clock_->sleepUntil(nextTick, *cancel)) return;
    const auto now = clock_->now();
    // Like a ticker: a late step does not queue up the ones it missed.
    nextTick += fadeStep_;
    if (nextTick <= now) nextTick = now + fadeStep_;

    const auto elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
    const double progress = static_cast<double>(elapsedMs) / static_cast<double>(durationMs);
    if (progress >= 1) {
      (void)setVolumeForFade(key, targetVolume, *cancel);
      if (stopAfter) stopAfterFade(key, *cancel);
      return;
    }
    if (setVolumeForFade(key, startVolume + (targetVolume - startVolume) * progress, *cancel)) return;
  }
}

// One fade step. Fades are cancelled under `mu_`, so checking the track's current fade
// under the same lock makes "cancelled" final: a step never lands on a track that was
// paused, replaced or given another fade after the check.
// The volume reaches the output under the same lock, so mute always has the last word.
Status AudioManager::setVolumeForFade(const std::string& key, double volume, const CancelSignal& cancel) {
  std::lock_guard lock(mu_);
  auto track = findTrackLocked(key);
  if (!track) return audioNotActiveError(key);
  if (track->fadeCancel.get() != &cancel) return Error{"fade cancelled"};
  track->currentVolume = clampAudioVolume(volume);
  return track->player->SetVolume(effectiveVolumeLocked(track->currentVolume));
}

void AudioManager::stopAfterFade(const std::string& key, const CancelSignal& cancel) {
  AudioTrackPtr track;
  {
    std::lock_guard lock(mu_);
    track = findTrackLocked(key);
    if (!track || track->fadeCancel.get() != &cancel) return;
    tracks_.erase(key);
    cancelTrackFadeLocked(*track);
  }
  track->player->Stop();
}

Status AudioManager::replaceTrackAtPosition(const std::string& key, int64_t positionMs, bool forceResume) {
  AudioTrackPtr current;
  AudioTrackPtr replacement;
  {
    // Held across the new stream's creation, so no other change slips in between.
    std::lock_guard lock(mu_);
    current = findTrackLocked(key);
    if (!current) return audioNotActiveError(key);
    const bool startPaused = forceResume ? false : current->paused;
    const int64_t position = normalizeTrackPositionMs(positionMs, current->durationMs, current->loop);
    auto made = newAudioTrack(current->key, current->audioPath, current->pcmData, current->loop, startPaused,
                              position, muted_ ? 0.0 : current->currentVolume, current->currentVolume,
                              current->defaultVolume, current->owner);
    if (!made) return made.error();
    replacement = std::move(*made);
    cancelTrackFadeLocked(*current);
    tracks_[key] = replacement;
  }
  current->player->Stop();
  if (auto failure = startWatcher(replacement)) {
    if (removeTrackIfCurrent(replacement)) replacement->player->Stop();
    return failure;
  }
  return std::nullopt;
}

}  // namespace corvane
