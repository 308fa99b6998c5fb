#pragma once
// The PulseAudio client libraries, loaded at run time once per process (never linked):
// the simple API of "libpulse-simple.so.0" and pa_strerror of "libpulse.so.0". One
// playback connection is one PulseSimpleStream, freed with its owner.
//
// Playback streams ask for a small buffer (pa_buffer_attr): without one the server
// grants about two seconds, and every play, pause and volume change is heard that late.
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "common/error.h"

namespace corvane::lib {

/// The library's own sample-spec record (pa_sample_spec), passed by address.
struct PaSampleSpec {
  int32_t Format;
  uint32_t Rate;
  uint8_t Channels;
};

/// The library's own buffer-attribute record (pa_buffer_attr); (uint32_t)-1 means
/// "the server's choice".
struct PaBufferAttr {
  uint32_t maxlength;
  uint32_t tlength;
  uint32_t prebuf;
  uint32_t minreq;
  uint32_t fragsize;
};

/// What a playback stream asks the server to hold: 500 ms in all (tlength; the server
/// splits it between the sink's own buffer and the stream's), topped up 40 ms at a time
/// (minreq), playing again as soon as 40 ms are there after a start, a flush or an
/// underrun (prebuf). A busy machine that holds the writer or the server's threads up
/// for a few hundred milliseconds is bridged: 100 ms gapped often under two busy loops
/// per core, 500 ms about ten times less. Every server request wakes the writer and
/// libpulse's own thread once, so the 40 ms step keeps that to about 25 times a second.
/// Pause, stop and volume changes are not heard that late: the writer flushes what the
/// server holds (see PulseSimpleStream::flush).
inline constexpr uint32_t kPlaybackTargetBytes = 44100 * 4 * 500 / 1000;
inline constexpr uint32_t kPlaybackRequestBytes = 44100 * 4 * 40 / 1000;
inline constexpr uint32_t kPlaybackStartBytes = kPlaybackRequestBytes;

/// Loads the libraries the first time; returns the remembered result on every call.
/// Concurrent first callers all wait for the one attempt, which is never retried.
Status initializePulseAudio();

/// "pulseaudio error: <text>", or "pulseaudio error code <n>" without libpulse.so.0.
Error pulseError(int code);

/// An open simple-API playback connection (pa_simple*); empty once freed.
class PulseSimpleStream {
 public:
  /// A playback connection to the default server and sink, application "Corvane",
  /// stream "Corvane Audio", 44 100 Hz stereo S16LE (loading the libraries first).
  static Result<PulseSimpleStream> open();
  /// A record connection to `device` (a source, e.g. "<sink>.monitor"), same format,
  /// delivering fragments of about `fragmentBytes`; for measuring what a sink played.
  static Result<PulseSimpleStream> openRecord(const char* device, uint32_t fragmentBytes);

  PulseSimpleStream() = default;
  PulseSimpleStream(PulseSimpleStream&& other) noexcept : stream_(std::exchange(other.stream_, nullptr)) {}
  PulseSimpleStream& operator=(PulseSimpleStream&& other) noexcept {
    if (this != &other) {
      reset();
      stream_ = std::exchange(other.stream_, nullptr);
    }
    return *this;
  }
  PulseSimpleStream(const PulseSimpleStream&) = delete;
  PulseSimpleStream& operator=(const PulseSimpleStream&) = delete;
  ~PulseSimpleStream() { reset(); }

  explicit operator bool() const { return stream_ != nullptr; }
  /// Blocks until the server has taken `data`; empty data succeeds without a call.
  Status write(std::span<const uint8_t> data);
  /// Blocks until everything written has been played.
  Status drain();
  /// Drops what the server holds and has not played yet (pa_simple_flush); playback
  /// goes on once `kPlaybackStartBytes` have been written again.
  Status flush();
  /// The library has both pa_simple_flush and pa_simple_get_latency, so a writer can
  /// drop what the server holds and know how much that was. False until loaded.
  static bool canFlush();
  /// Blocks until `data` is filled from a record connection.
  Status read(std::span<uint8_t> data);
  /// How long until a byte written now leaves the output (playback), or since the
  /// oldest unread byte entered it (record), in microseconds (pa_simple_get_latency);
  /// none when the library lacks the call or the server cannot say.
  std::optional<uint64_t> latencyUs();
  /// Closes the connection now (pa_simple_free).
  void reset() noexcept;

 private:
  explicit PulseSimpleStream(void* stream) : stream_(stream) {}
  void* stream_ = nullptr;
};

}  // namespace corvane::lib
