#include "lib/pulse/pulse_simple.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <mutex>
#include <string>

namespace corvane::lib {

namespace {

using PaSimpleNew = void* (*)(const char* server, const char* name, int dir, const char* dev,
                              const char* streamName, const PaSampleSpec* spec, const void* map,
                              const void* attr, int* error);
using PaSimpleFree = void (*)(void* stream);
using PaSimpleWrite = int (*)(void* stream, const void* data, size_t bytes, int* error);
using PaSimpleDrain = int (*)(void* stream, int* error);
using PaStrError = const char* (*)(int error);

constexpr int kLoadFlags = RTLD_NOW | RTLD_GLOBAL;
constexpr int kStreamPlayback = 1;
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
  PaStrError paStrError = nullptr;  // may stay empty: errors then show the code
};

std::once_flag pulseOnce;
Status pulseInitErr;
PulseLibrary pulse;

std::string loaderError() {
  const char* text = dlerror();
  return text ? text : "unknown dynamic loader error";
}

template <typename Fn>
Status resolve(void* library, const char* libraryName, const char* name, Fn& entry) {
  dlerror();
  void* symbol = dlsym(library, name);
  if (!symbol) return Error{fmt::format("{} lacks {}: {}", libraryName, name, loaderError())};
  entry = reinterpret_cast<Fn>(symbol);
  return std::nullopt;
}

Status loadLibraries() {
  PulseLibrary loaded;
  loaded.libPulseSimple = dlopen(kSimpleLibrary, kLoadFlags);
  if (!loaded.libPulseSimple) return Error{loaderError()};
  for (Status missing : {resolve(loaded.libPulseSimple, kSimpleLibrary, "pa_simple_new", loaded.paSimpleNew),
                         resolve(loaded.libPulseSimple, kSimpleLibrary, "pa_simple_free", loaded.paSimpleFree),
                         resolve(loaded.libPulseSimple, kSimpleLibrary, "pa_simple_write", loaded.paSimpleWrite),
                         resolve(loaded.libPulseSimple, kSimpleLibrary, "pa_simple_drain", loaded.paSimpleDrain)}) {
    if (missing) {
      dlclose(loaded.libPulseSimple);
      return missing;
    }
  }
  // Only the error texts come from libpulse itself: without it they show the code.
  loaded.libPulse = dlopen(kCoreLibrary, kLoadFlags);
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
  int code = 0;
  void* stream = pulse.paSimpleNew(nullptr, "Corvane", kStreamPlayback, nullptr, "Corvane Audio", &spec, nullptr,
                                   nullptr, &code);
  if (!stream) return pulseError(code);
  return PulseSimpleStream(stream);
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

void PulseSimpleStream::reset() noexcept {
  if (stream_) pulse.paSimpleFree(std::exchange(stream_, nullptr));
}

}  // namespace corvane::lib
