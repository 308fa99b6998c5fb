/*
 * Opens libpulse-simple, and libpulse when present, with dlopen the first time
 * initializePulseAudio runs, and stores function pointers in the process-wide pulse record. Every
 * PulseSimpleStream call goes through those pointers. Loading fails without the four required
 * calls. Read, latency, flush and pa_strerror are optional, so each use checks its pointer or
 * reports the call as missing. A stream exists only after open or openRecord has run the loader
 * successfully.
 */
#include "lib/pulse/pulse_simple.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <mutex>
#include <string>

namespace corvane::lib {

namespace {

using PaSimpleNew = void* (*)(const char* server, const char* name, int dir, const char* dev,
                              const char* streamName, const PaSampleSpec* spec, const void* map,
                              const PaBufferAttr* attr, int* error);
using PaSimpleFree = void (*)(void* stream);
using PaSimpleWrite = int (*)(void* stream, const void* data, size_t bytes, int* error);
using PaSimpleDrain = int (*)(void* stream, int* error);
using PaSimpleRead = int (*)(void* stream, void* data, size_t bytes, int* error);
using PaSimpleFlush = int (*)(void* stream, int* error);
using PaSimpleGetLatency = uint64_t (*)(void* stream, int* error);
using PaStrError = const char* (*)(int error);

// RTLD_NOW resolves every symbol at load time, so a broken library fails in dlopen rather than on
// a later call.
constexpr int kLoadFlags = RTLD_NOW | RTLD_GLOBAL;
constexpr int kStreamPlayback = 1;
constexpr int kStreamRecord = 2;
// The (uint32_t)-1 value that the buffer record takes as the server's choice.
constexpr uint32_t kServerChoice = static_cast<uint32_t>(-1);
constexpr int32_t kSampleS16LE = 3;
constexpr const char* kSimpleLibrary = "libpulse-simple.so.0";
constexpr const char* kCoreLibrary = "libpulse.so.0";

struct PulseLibrary {
  void* libPulseSimple = nullptr;
  void* libPulse = nullptr;
  PaSimpleNew paSimpleNew = nullptr;
  PaSimpleFree paSimpleFree = nullptr;
  PaSimpleWrite paSimpleWrite = nullptr;
  PaSimpleDrain paSimpleDrain = nullptr;
  // Optional: playback needs neither. Without the latency call a synced start assumes
  // the output adds no delay of its own.
  PaSimpleRead paSimpleRead = nullptr;
  PaSimpleGetLatency paSimpleGetLatency = nullptr;
  // Without flush (an odd library), a pause or stop lets what the server holds play out.
  PaSimpleFlush paSimpleFlush = nullptr;
  PaStrError paStrError = nullptr;  // may stay empty: errors then show the code
};

// pulseOnce guards the single load attempt, and pulseInitErr keeps its outcome for every later
// caller.
std::once_flag pulseOnce;
Status pulseInitErr;
PulseLibrary pulse;

std::string loaderError() {
  const char* text = dlerror();
  return text ? text : "unknown dynamic loader error";
}

template <typename Fn>
Status resolve(void* library, const char* libraryName, const char* name, Fn& entry) {
  // Clears any earlier loader error so that the text read after a failed dlsym belongs to this
  // lookup.
  dlerror();
  void* symbol = dlsym(library, name);
  if (!symbol) return Error{fmt::format("{} lacks {}: {}", libraryName, name, loaderError())};
  entry = reinterpret_cast<Fn>(symbol);
  return std::nullopt;
}

Status loadLibraries() {
  // Filled locally and copied into pulse only on success, so a failed load leaves every pointer in
  // pulse null.
  PulseLibrary loaded;
  loaded.libPulseSimple = dlopen(kSimpleLibrary, kLoadFlags);
  if (!loaded.libPulseSimple) return Error{loaderError()};
  // All four lookups run while the list is built; the loop then returns the first failure and
  // closes the library.
  for (Status missing : {resolve(loaded.libPulseSimple, kSimpleLibrary, "pa_simple_new", loaded.paSimpleNew),
                         resolve(loaded.libPulseSimple, kSimpleLibrary, "pa_simple_free", loaded.paSimpleFree),
                         resolve(loaded.libPulseSimple, kSimpleLibrary, "pa_simple_write", loaded.paSimpleWrite),
                         resolve(loaded.libPulseSimple, kSimpleLibrary, "pa_simple_drain", loaded.paSimpleDrain)}) {
    if (missing) {
      dlclose(loaded.libPulseSimple);
      return missing;
    }
  }
  // Optional symbols use plain dlsym; a missing one just leaves its pointer null.
  loaded.paSimpleRead = reinterpret_cast<PaSimpleRead>(dlsym(loaded.libPulseSimple, "pa_simple_read"));
  loaded.paSimpleGetLatency =
      reinterpret_cast<PaSimpleGetLatency>(dlsym(loaded.libPulseSimple, "pa_simple_get_latency"));
  loaded.paSimpleFlush = reinterpret_cast<PaSimpleFlush>(dlsym(loaded.libPulseSimple, "pa_simple_flush"));
  // Only the error texts come from libpulse itself: without it they show the code.
  loaded.libPulse = dlopen(kCoreLibrary, kLoadFlags);
  // Failing to open libpulse is not an error; pulseError then prints the numeric code.
  if (loaded.libPulse) {
    loaded.paStrError = reinterpret_cast<PaStrError>(dlsym(loaded.libPulse, "pa_strerror"));
  }
  pulse = loaded;
  return std::nullopt;
}

}  // namespace

Status initializePulseAudio() {
  std::call_once(pulseOnce, [] { pulseInitErr = loadLibraries(); });
  return pulseInitErr;
}

Error pulseError(int code) {
  if (pulse.paStrError) {
    const char* text = pulse.paStrError(code);
    return Error{fmt::format("pulseaudio error: {}", text ? text : "")};
  }
  return Error{fmt::format("pulseaudio error code {}", code)};
}

Result<PulseSimpleStream> PulseSimpleStream::open() {
  if (auto failure = initializePulseAudio()) return *failure;
  PaSampleSpec spec{kSampleS16LE, 44100, 2};
  // The field order is maxlength, tlength, prebuf, minreq, fragsize: the server picks the maximum
  // length and fragment size, and the playback constants set the rest.
  PaBufferAttr attr{kServerChoice, kPlaybackTargetBytes, kPlaybackStartBytes, kPlaybackRequestBytes, kServerChoice};
  int code = 0;
  void* stream = pulse.paSimpleNew(nullptr, "Corvane", kStreamPlayback, nullptr, "Corvane Audio", &spec, nullptr,
                                   &attr, &code);
  if (!stream) return pulseError(code);
  return PulseSimpleStream(stream);
}

Result<PulseSimpleStream> PulseSimpleStream::openRecord(const char* device, uint32_t fragmentBytes) {
  if (auto failure = initializePulseAudio()) return *failure;
  // read() relies on this check, since it calls paSimpleRead directly.
  if (!pulse.paSimpleRead) return Error{fmt::format("{} lacks pa_simple_read", kSimpleLibrary)};
  PaSampleSpec spec{kSampleS16LE, 44100, 2};
  // A record stream sets only fragsize; everything else is left to the server.
  PaBufferAttr attr{kServerChoice, kServerChoice, kServerChoice, kServerChoice, fragmentBytes};
  int code = 0;
  void* stream =
      pulse.paSimpleNew(nullptr, "Corvane", kStreamRecord, device, "Corvane Monitor", &spec, nullptr, &attr, &code);
  if (!stream) return pulseError(code);
  return PulseSimpleStream(stream);
}

Status PulseSimpleStream::read(std::span<uint8_t> data) {
  int code = 0;
  if (pulse.paSimpleRead(stream_, data.data(), data.size(), &code) < 0) return pulseError(code);
  return std::nullopt;
}

std::optional<uint64_t> PulseSimpleStream::latencyUs() {
  if (!pulse.paSimpleGetLatency) return std::nullopt;
  int code = 0;
  const uint64_t latency = pulse.paSimpleGetLatency(stream_, &code);
  // pa_simple_get_latency signals failure with (uint64_t)-1, which becomes no value; code is not
  // reported.
  if (latency == static_cast<uint64_t>(-1)) return std::nullopt;
  return latency;
}

Status PulseSimpleStream::write(std::span<const uint8_t> data) {
  if (data.empty()) return std::nullopt;
  int code = 0;
  if (pulse.paSimpleWrite(stream_, data.data(), data.size(), &code) < 0) return pulseError(code);
  return std::nullopt;
}

Status PulseSimpleStream::drain() {
  int code = 0;
  if (pulse.paSimpleDrain(stream_, &code) < 0) return pulseError(code);
  return std::nullopt;
}

Status PulseSimpleStream::flush() {
  if (!pulse.paSimpleFlush) return Error{fmt::format("{} lacks pa_simple_flush", kSimpleLibrary)};
  int code = 0;
  if (pulse.paSimpleFlush(stream_, &code) < 0) return pulseError(code);
  return std::nullopt;
}

bool PulseSimpleStream::canFlush() {
  // Runs the loader first, so asking before any stream opens still answers from the loaded
  // library; the result is false when loading failed.
  return initializePulseAudio() == std::nullopt && pulse.paSimpleFlush && pulse.paSimpleGetLatency;
}

void PulseSimpleStream::reset() noexcept {
  // stream_ is nulled before the free, so the object reads as empty from then on and a second
  // reset does nothing.
  if (stream_) pulse.paSimpleFree(std::exchange(stream_, nullptr));
}

}  // namespace corvane::lib
