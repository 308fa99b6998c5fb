#pragma once
// The PulseAudio client libraries, loaded at run time once per process (never linked):
// the simple API of "libpulse-simple.so.0" and pa_strerror of "libpulse.so.0".
#include <cstdint>
#include <span>

#include "common/error.h"

namespace corvane {

/// The library's own sample-spec record (pa_sample_spec), passed by address.
struct PaSampleSpec {
  int32_t Format;
  uint32_t Rate;
  uint8_t Channels;
};

/// An open simple-API connection (pa_simple*).
using PulseStream = void*;

/// Loads the libraries the first time; returns the remembered result on every call.
/// Concurrent first callers all wait for the one attempt, which is never retried.
Status initializePulseAudio();

/// A playback connection to the default server and sink in the output format
/// (initialising the libraries first if nobody has).
Result<PulseStream> createPulseStream();
/// Blocks until the server has taken `data`; empty data succeeds without a call.
Status pulseWrite(PulseStream stream, std::span<const uint8_t> data);
/// Blocks until everything written has been played.
Status pulseDrain(PulseStream stream);
void pulseFree(PulseStream stream);
/// "pulseaudio error: <text>", or "pulseaudio error code <n>" without libpulse.so.0.
Error pulseError(int code);

}  // namespace corvane
