// Synced playback: a track record says at which server time the audio is at which
// position; this turns it into local playback now, or into a start armed on the timer
// queue. The position is worked out by the audio manager when the stream starts
// (PlaySynced gets the local start time and the offset), so a start that runs late
// skips ahead instead of drifting.
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "audio/pcm.h"
#include "common/dynamic_readers.h"
#include "common/paths.h"
#include "sessions/audio_session_timer_guard.h"
#include "sessions/session_codes.h"

namespace corvane {

namespace {

// How far a playing track may be from where the record puts it and still count as
// playing at the right place.
constexpr int64_t kCurrentPositionToleranceMs = 500;
constexpr double kCurrentVolumeTolerance = 0.02;

// An armed start as stored in `scheduled_`. The entry is stored before the timer is
// handed to the queue, so a start that fires at once still finds it; the queue's own
// handle is attached afterwards (and cancelled at once when the entry went meanwhile).
class PendingStart final : public TimerHandle {
 public:
  void cancel() override {
    TimerHandlePtr timer;
    {
      std::lock_guard lock(mu_);
      cancelled_ = true;
      timer = std::move(timer_);
    }
    if (timer) timer->cancel();
  }
  void attach(TimerHandlePtr timer) {
    {
      std::lock_guard lock(mu_);
      if (!cancelled_) {
        timer_ = std::move(timer);
        return;
      }
    }
    if (timer) timer->cancel();
  }

 private:
  std::mutex mu_;  // a leaf
  bool cancelled_ = false;
  TimerHandlePtr timer_;
};

}  // namespace

std::string syncedTrackHandle(const std::string& sessionCode, const std::string& trackID) {
  return std::string(kSyncedTrackPrefix) + sessionCode + ":" + trackID;
}

std::optional<std::pair<std::string, std::string>> parseSyncedTrackHandle(const std::string& handle) {
  const std::string_view prefix = kSyncedTrackPrefix;
  if (handle.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  const std::string_view rest = std::string_view(handle).substr(prefix.size());
  const size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view code = trimSpace(rest.substr(0, colon));
  const std::string_view track = trimSpace(rest.substr(colon + 1));
  if (code.empty() || track.empty()) return std::nullopt;
  return std::make_pair(std::string(code), std::string(track));
}

int64_t AudioSessionManager::estimateTrackOffsetMs(const AudioSessionTrack& track) {
  if (normalizedEventType(track.EventType) != "play" || track.StartAtMs <= 0) return track.OffsetMs;
  const int64_t elapsed = currentEstimatedServerMs() - track.StartAtMs;
  return elapsed > 0 ? track.OffsetMs + elapsed : track.OffsetMs;
}

bool AudioSessionManager::isTrackPlaybackCurrent(const std::string& handle, const AudioAsset& asset,
                                                 const AudioSessionTrack& track, int64_t desiredOffsetMs) {
  auto state = audio().GetState(handle);
  if (!state || state->IsPaused || !state->IsPlaying) return false;
  if (!equalsIgnoringCase(cleanPath(state->Path), cleanPath(asset.FullPath))) return false;
  if (state->Loop != track.Loop) return false;
  if (std::abs(state->Volume - track.Volume) > kCurrentVolumeTolerance) return false;
  const int64_t expected = normalizeTrackPositionMs(desiredOffsetMs, state->DurationMs, track.Loop);
  int64_t distance = std::llabs(state->PositionMs - expected);
  if (track.Loop && state->DurationMs > 0) {
    // Around the loop: just before its end and just after the wrap are close together.
    distance %= state->DurationMs;
    distance = std::min(distance, state->DurationMs - distance);
  }
  return distance <= kCurrentPositionToleranceMs;
}

void AudioSessionManager::scheduleTrackPlayback(const std::string& sessionCode, const AudioSessionTrack& track) {
  const auto asset = findAssetForPlayback(track.AssetHash, track.RelativePath);
  if (!asset) {
    // Whatever plays or is armed under this handle stays as it is.
    setLastError(fmt::format("Missing local asset for {} ({})", track.AssetID, track.AssetHash));
    return;
  }
  const std::string handle = syncedTrackHandle(sessionCode, track.TrackID);
  // A record without a start time counts as started long ago: the local time of server
  // time 0 lies decades back, so a loop lands somewhere inside itself and a one-shot at
  // its end.
  const int64_t localStartMs = localTimeFromServerMs(std::max<int64_t>(track.StartAtMs, 0));
  const int64_t nowMs = localNowMs();
  const int64_t missedMs = nowMs - localStartMs;

  cancelScheduledTimer(handle);

  // Within the lead the stream is opened now: the audio manager holds it silent until
  // the start time.
  if (localStartMs - nowMs <= deps_.startLeadMs) {
    const int64_t desiredOffsetMs = track.OffsetMs + std::max<int64_t>(missedMs, 0);
    if (missedMs >= 0 && isTrackPlaybackCurrent(handle, *asset, track, desiredOffsetMs)) return;
    (void)audio().Stop(handle);  // not active: nothing to stop
    if (auto err = audio().PlaySynced(handle, asset->FullPath, track.Loop, track.Volume, localStartMs, track.OffsetMs)) {
      setLastError(fmt::format("Play {} failed: {}", asset->RelativePath, err->message));
    }
    return;
  }

  (void)audio().Stop(handle);
  // Decoded now, so the start at the timer finds the PCM in the cache.
  if (auto pcm = deps_.loadPcm(asset->FullPath); !pcm) {
    setLastError(fmt::format("Prepare {} failed: {}", asset->RelativePath, pcm.error().message));
    return;
  }

  auto pending = std::make_shared<PendingStart>();
  std::weak_ptr<PendingStart> self = pending;
  TimerHandlePtr replaced;
  {
    std::lock_guard lock(mu_);
    // At most one pending start per handle: one armed meanwhile by another thread goes.
    auto& slot = scheduled_[handle];
    replaced = std::exchange(slot, pending);
  }
  if (replaced) replaced->cancel();

  const AudioAsset playAsset = *asset;
  const AudioSessionTrack record = track;
  auto guard = timerGuard_;
  auto start = [this, guard, self, handle, playAsset, record, localStartMs] {
    guard->runIfAlive([&] {
      // Remove our own entry first; one that is gone or belongs to a newer start means
      // this start was cancelled or replaced after the queue picked it up.
      {
        std::lock_guard lock(mu_);
        auto it = scheduled_.find(handle);
        auto mine = self.lock();
        if (it == scheduled_.end() || !mine || it->second != mine) return;
        scheduled_.erase(it);
      }
      // On the timer thread, without `mu_`. Opening the stream takes a few milliseconds;
      // a start queued behind it loses nothing, as its position is worked out when its
      // own stream starts.
      if (auto err = audio().PlaySynced(handle, playAsset.FullPath, record.Loop, record.Volume, localStartMs,
                                        record.OffsetMs)) {
        setLastError(fmt::format("Play {} failed: {}", playAsset.RelativePath, err->message));
      }
    });
  };
  pending->attach(deps_.timers->scheduleAt(localStartMs - deps_.startLeadMs, std::move(start)));
}

bool AudioSessionManager::cancelScheduledTimer(const std::string& handle) {
  TimerHandlePtr timer;
  {
    std::lock_guard lock(mu_);
    auto it = scheduled_.find(handle);
    if (it == scheduled_.end()) return false;
    timer = std::move(it->second);
    scheduled_.erase(it);
  }
  // Outside `mu_`: the queue's lock is never taken under the manager's.
  if (timer) timer->cancel();
  return true;
}

void AudioSessionManager::pauseOrCancelTrack(const std::string& sessionCode, const std::string& trackID) {
  const std::string handle = syncedTrackHandle(sessionCode, trackID);
  if (cancelScheduledTimer(handle)) return;  // it had not started yet
  (void)audio().Pause(handle);               // the audio manager keeps the position
}

void AudioSessionManager::stopTrackPlayback(const std::string& sessionCode, const std::string& trackID) {
  std::lock_guard lock(mu_);
  stopTrackPlaybackLocked(sessionCode, trackID);
}

void AudioSessionManager::stopTrackPlaybackLocked(const std::string& sessionCode, const std::string& trackID) {
  const std::string handle = syncedTrackHandle(sessionCode, trackID);
  if (auto it = scheduled_.find(handle); it != scheduled_.end()) {
    // The armed start finds its entry gone and does nothing, even if it already fired.
    TimerHandlePtr timer = std::move(it->second);
    scheduled_.erase(it);
    if (timer) timer->cancel();
  }
  (void)audio().Stop(handle);  // lock order: the manager, then the audio manager
}

size_t AudioSessionManager::scheduledCount() {
  std::lock_guard lock(mu_);
  return scheduled_.size();
}

}  // namespace corvane
