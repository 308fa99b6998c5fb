#include "audio/pcm_decoder.h"

#include <mpg123.h>
#include <sys/mman.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace corvane {

namespace {

struct HandleDeleter {
  void operator()(mpg123_handle* handle) const {
    mpg123_close(handle);
    mpg123_delete(handle);
  }
};
using Handle = std::unique_ptr<mpg123_handle, HandleDeleter>;

// Room left beyond the expected length, so an estimate a little short does not grow the buffer.
constexpr size_t kSpareBytes = 64 * 1024;
// One MPEG frame holds at most 1 152 samples per channel.
constexpr size_t kMaxFrameBytes = 1152 * 4;

// Backs the whole-2 MiB stretches of a big buffer with huge pages where the system allows
// it: a three-minute decode then takes a few dozen page faults instead of ~8 000.
void adviseHugePages(const std::vector<uint8_t>& buffer) {
  constexpr uintptr_t kHugePage = 2 * 1024 * 1024;
  auto begin = (reinterpret_cast<uintptr_t>(buffer.data()) + kHugePage - 1) & ~(kHugePage - 1);
  auto end = (reinterpret_cast<uintptr_t>(buffer.data()) + buffer.capacity()) & ~(kHugePage - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);  // a hint only
}

Error decoderError(mpg123_handle* handle) { return Error{mpg123_strerror(handle)}; }

// Accepts nothing but signed 16-bit stereo, at whatever rate the stream has.
Status restrictOutputFormat(mpg123_handle* handle) {
  if (mpg123_format_none(handle) != MPG123_OK) return decoderError(handle);
  const long* rates = nullptr;
  size_t count = 0;
  mpg123_rates(&rates, &count);
  for (size_t i = 0; i < count; ++i) {
    if (mpg123_format(handle, rates[i], MPG123_STEREO, MPG123_ENC_SIGNED_16) != MPG123_OK) {
      return decoderError(handle);
    }
  }
  return std::nullopt;
}

Result<Handle> newDecoder(int fd) {
  static std::once_flag initOnce;
  std::call_once(initOnce, [] { mpg123_init(); });
  int err = MPG123_OK;
  Handle handle(mpg123_new(nullptr, &err));
  if (!handle) return Error{mpg123_plain_strerror(err)};
  long flags = MPG123_FORCE_STEREO | MPG123_GAPLESS | MPG123_QUIET;
  if (mpg123_param(handle.get(), MPG123_ADD_FLAGS, flags, 0) != MPG123_OK) return decoderError(handle.get());
  if (auto status = restrictOutputFormat(handle.get())) return *status;
  if (mpg123_open_fd(handle.get(), fd) != MPG123_OK) return decoderError(handle.get());
  return handle;
}

}  // namespace

Result<DecodedPcm> decodeMp3(int fd) {
  auto opened = newDecoder(fd);
  if (!opened) return opened.error();
  mpg123_handle* handle = opened->get();

  DecodedPcm result;
  long rate = 0;
  int channels = 0;
  int encoding = 0;
  int status = mpg123_getformat(handle, &rate, &channels, &encoding);
  if (status == MPG123_DONE) return result;  // no audio frame at all
  if (status != MPG123_OK) return decoderError(handle);
  result.rate = static_cast<int>(rate);

  // The expected length (exact with an Info header, estimated otherwise) sizes the buffer
  // once, so the decoded audio is not copied while it grows.
  off_t expectedSamples = mpg123_length(handle);
  if (expectedSamples > 0) {
    result.data.reserve(static_cast<size_t>(expectedSamples) * 4 + kSpareBytes + 2 * kMaxFrameBytes);
    adviseHugePages(result.data);
  }
  // Frame by frame: the decoder hands out its own buffer, which is appended once.
  for (;;) {
    off_t frameNumber = 0;
    unsigned char* audio = nullptr;
    size_t bytes = 0;
    status = mpg123_decode_frame(handle, &frameNumber, &audio, &bytes);
    if (bytes > 0) result.data.insert(result.data.end(), audio, audio + bytes);
    if (status == MPG123_DONE) break;
    if (status == MPG123_NEW_FORMAT || status == MPG123_OK) continue;
    return decoderError(handle);
  }
  // A poor estimate left much unused room: give it back (the one copy a decode may make).
  if (result.data.capacity() - result.data.size() > std::max(result.data.size() / 8, 4 * kSpareBytes)) {
    result.data.shrink_to_fit();
  }
  return result;
}

}  // namespace corvane
