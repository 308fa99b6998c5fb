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

/// What a playback stream asks the server to hold: 100 ms (tlength), topped up in 10 ms
/// steps (minreq), starting once the target is there (prebuf: the server's choice,
/// which is tlength; the writer fills it at once). A start is heard at once and a pause
/// within about 110 ms. Half of it (50 ms) ran the server dry, audibly, whenever the
/// writer thread was held up by a busy machine (two cores running sanitizer builds).
inline constexpr uint32_t kPlaybackTargetBytes = 44100 * 4 * 100 / 1000;
inline constexpr uint32_t kPlaybackRequestBytes = 44100 * 4 * 10 / 1000;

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
