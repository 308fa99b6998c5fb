#pragma once
// The PulseAudio output: one simple-API playback connection per track, fed chunk by
// chunk by the track's own writer thread, which alone writes, drains and frees it.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "audio/platform_audio_track.h"
#include "lib/pulse/pulse_simple.h"

namespace corvane {

/// Bytes per write: 512 frames, about 11.6 ms of sound. The server holds about 100 ms
/// (lib/pulse), and a pause or stop takes effect before the next chunk, so a pause is
/// heard within about 110 ms.
inline constexpr int64_t kPulseChunkBytes = 2048;

/// A track's output. Lock order: the audio manager's mutex before `mu`; `mu` is never
/// held across a library call. The writer thread shares the track's state, so the
/// handle may be dropped while the writer still drains; dropping the last handle
/// stops the track like Stop().
class LinuxAudioTrack final : public PlatformAudioTrack {
 public:
  ~LinuxAudioTrack() override;

  int64_t BufferedSize() override;
  Status Err() override;
  bool HasEnded() override;
  bool IsPlaying() override;
  Status Pause() override;
  Status Resume() override;
  Status SetVolume(double volume) override;
  void Stop() override;

  /// The writer thread has finished and the connection is freed (for tests).
  bool writerFinished();

 private:
  struct State;
  explicit LinuxAudioTrack(std::shared_ptr<State> state);
  friend Result<PlatformAudioTrackPtr> newPlatformAudioTrack(PcmBuffer, bool, bool, int64_t, double,
                                                             OutputAlignment);

  std::shared_ptr<State> state_;
};

}  // namespace corvane
