// End and failure detection: one watcher per track, and what happens when a track
// finishes (session notification, "audio_event" to the owning mod).
#include "audio/audio_manager.h"
#include "audio/audio_manager_track.h"
#include "common/json.h"
#include "common/log.h"
#include "mailbox/mailbox_files.h"

namespace corvane {

void AudioManager::setTrackFinishedHandler(TrackFinishedHandler handler) {
  std::lock_guard lock(handlerMu_);
  trackFinished_ = std::move(handler);
}

Status AudioManager::startWatcher(AudioTrackPtr track) {
  // Timed from the track's start, however late the task gets going.
  const auto firstCheck = clock_->now() + watchInterval_;
  const bool started = tasks_.spawn([this, track = std::move(track), firstCheck] {
    // The watcher's entry: whatever it throws fails its own track (an "error" event to
    // the owner, the session told), never the process.
    std::string failure;
    try {
      watchTrack(track, firstCheck);
      return;
    } catch (const std::exception& e) {
      failure = std::string("audio watcher failed: ") + e.what();
    } catch (...) {
      failure = "audio watcher failed";
    }
    logf("Audio: Playback error for {}: {}\n", track->key, failure);
    try {
      finishTrack(track, "error", Error{failure});
    } catch (const std::exception& e) {
      logf("Audio: Could not report the failure of {}: {}\n", track->key, e.what());
      if (removeTrackIfCurrent(track)) track->player->Stop();
    } catch (...) {
      if (removeTrackIfCurrent(track)) track->player->Stop();
    }
  });
  if (!started) return Error{"audio watcher failed: no thread to run it"};
  return std::nullopt;
}

void AudioManager::watchTrack(const AudioTrackPtr& track, TimePoint firstCheck) {
  auto nextTick = firstCheck;
  while (true) {
    if (clock_->sleepUntil(nextTick, shutdownSignal_)) return;
    nextTick += watchInterval_;
    const auto now = clock_->now();
    if (nextTick <= now) nextTick = now + watchInterval_;

    bool paused;
    {
      std::lock_guard lock(mu_);
      auto it = tracks_.find(track->key);
      if (it == tracks_.end() || it->second != track) return;  // stopped or replaced
      paused = track->paused;
    }
    const auto& player = track->player;
    if (auto err = player->Err()) {
      logf("Audio: Playback error for {}: {}\n", track->key, err->message);
      finishTrack(track, "error", err);
      return;
    }
    if (player->HasEnded() && !paused && !player->IsPlaying() && player->BufferedSize() == 0) {
      finishTrack(track, "ended", std::nullopt);
      return;
    }
  }
}

void AudioManager::finishTrack(const AudioTrackPtr& track, const std::string& eventType, const Status& playbackErr) {
  if (!removeTrackIfCurrent(track)) return;
  TrackFinishedHandler handler;
  {
    std::lock_guard lock(handlerMu_);
    handler = trackFinished_;
  }
  // With `mu_` released, so the session manager may call straight back in.
  if (handler) handler(track->key, eventType);
  track->player->Stop();
  dispatchTrackEvent(*track, eventType, playbackErr ? playbackErr->message : std::string());
}

void AudioManager::dispatchTrackEvent(const AudioTrack& track, const std::string& eventType,
                                      const std::string& errText) {
  if (!track.owner || track.owner->DynamicDataPath.empty() || track.owner->SessionID.empty()) return;
  json::Value event = json::Value::object();
  event["channel"] = "audio_event";
  event["sessionId"] = track.owner->SessionID;
  event["id"] = track.key;
  event["path"] = track.audioPath;
  event["type"] = eventType;
  // The position reported at the end is the duration, not the clock's estimate.
  event["positionMs"] = track.durationMs;
  event["durationMs"] = track.durationMs;
  if (!errText.empty()) event["error"] = errText;
  enqueueLocalAudioMessage(track.owner->DynamicDataPath, std::move(event));
}

}  // namespace corvane
