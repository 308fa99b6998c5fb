#pragma once
// The output stream the audio manager drives: one per playing track.
#include <cstdint>
#include <functional>
#include <memory>

#include "audio/pcm.h"
#include "audio/synced_start.h"
#include "common/error.h"

namespace corvane {

class PlatformAudioTrack {
 public:
  virtual ~PlatformAudioTrack() = default;
  /// Bytes the output still holds that the manager must wait for before declaring the end.
  virtual int64_t BufferedSize() = 0;
  /// The first playback failure, none while there is none.
  virtual Status Err() = 0;
  /// A non-looping track has reached the end of its data.
  virtual bool HasEnded() = 0;
  /// Producing sound now.
  virtual bool IsPlaying() = 0;
  virtual Status Pause() = 0;
  virtual Status Resume() = 0;
  /// Scale 0..1 for data written from now on.
  virtual Status SetVolume(double volume) = 0;
  /// Ends the track for good and releases the connection.
  virtual void Stop() = 0;
};

using PlatformAudioTrackPtr = std::shared_ptr<PlatformAudioTrack>;

/// Opens an output stream for `pcmData` starting at a frame-aligned offset. With
/// `alignAt`, the data at that offset leaves the output at that instant: the writer
/// starts with silence, or skips what was missed, when it writes its first byte.
Result<PlatformAudioTrackPtr> newPlatformAudioTrack(PcmBuffer pcmData, bool loop, bool startPaused,
                                                    int64_t startOffsetBytes, double initialVolume,
                                                    OutputAlignment alignAt = std::nullopt);

/// How the audio manager makes tracks; tests may substitute their own.
using PlatformAudioTrackFactory =
    std::function<Result<PlatformAudioTrackPtr>(PcmBuffer, bool, bool, int64_t, double, OutputAlignment)>;

}  // namespace corvane
