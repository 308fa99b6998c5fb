#pragma once
// One entry of the audio manager's table. A replaced or removed track is never reused.
#include <cstdint>
#include <optional>
#include <string>

#include "audio/audio_manager.h"

namespace corvane {

struct AudioTrack {
  // Fixed at creation: readable without the manager's mutex.
  std::string key;
  std::string audioPath;
  PcmBuffer pcmData;  // shared with the cache; reused by seeks and restarts
  PlatformAudioTrackPtr player;
  std::optional<AudioTrackOwner> owner;  // synced session tracks have none
  bool loop = false;
  int64_t durationMs = 0;
  double defaultVolume = 1;  // target of a fade-in without a volume

  // Guarded by the manager's mutex.
  bool paused = false;
  int64_t positionMs = 0;  // the position at startedAt
  std::optional<AudioClock::TimePoint> startedAt;  // unset while paused
  double currentVolume = 1;  // what the owner asked for; mute is not folded in
  CancelSignalPtr fadeCancel;  // the running fade's, if any
};

}  // namespace corvane
