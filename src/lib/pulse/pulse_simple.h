#pragma once
// The PulseAudio client libraries, loaded at run time once per process (never linked):
// the simple API of "libpulse-simple.so.0" and pa_strerror of "libpulse.so.0". One
// playback connection is one PulseSimpleStream, freed with its owner.
#include <cstdint>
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
  /// Closes the connection now (pa_simple_free).
  void reset() noexcept;

 private:
  explicit PulseSimpleStream(void* stream) : stream_(stream) {}
  void* stream_ = nullptr;
};

}  // namespace corvane::lib
