#pragma once
// The PulseAudio output: one simple-API playback connection per track, fed chunk by
// chunk by the track's own writer thread, which alone writes, flushes, drains and
// frees it. A pause, a stop or a volume change drops what the server holds (where the
// library can flush), so they are heard at once however large the server's buffer.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "audio/platform_audio_track.h"
#include "lib/pulse/pulse_simple.h"

namespace corvane {

/// Bytes per write: 1 764 frames, 40 ms of sound, one server request (lib/pulse). A write
/// blocks until the server asks for more, so the writer sees a pause, stop or volume
/// change within about one chunk however much the server holds.
inline constexpr int64_t kPulseChunkBytes = 1764 * 4;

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
