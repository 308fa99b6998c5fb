#include "lib/mpg123/mpg123_handle.h"

#include <mpg123.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <utility>

namespace corvane::lib {

// What the read callback works on: the caller's descriptor and how far it may read.
struct Mpg123Handle::Source {
  int fd = -1;
  int64_t position = 0;
  int64_t maxBytes = 0;

  static mpg123_ssize_t read(void* self, void* buffer, size_t bytes) {
    auto* source = static_cast<Source*>(self);
    const int64_t left = std::max<int64_t>(source->maxBytes - source->position, 0);
    bytes = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(bytes), left));
    if (bytes == 0) return 0;  // the cap reads as the end of the file
    ssize_t got;
    do {
      got = ::read(source->fd, buffer, bytes);
    } while (got < 0 && errno == EINTR);
    if (got > 0) source->position += got;
    return got;
  }

  static off_t seek(void* self, off_t offset, int whence) {
    auto* source = static_cast<Source*>(self);
    off_t at = ::lseek(source->fd, offset, whence);
    if (at >= 0) source->position = at;
    return at;
  }
};

Result<Mpg123Handle> Mpg123Handle::create() {
  static std::once_flag initOnce;
  std::call_once(initOnce, [] { mpg123_init(); });
  int err = MPG123_OK;
  Mpg123Handle decoder(mpg123_new(nullptr, &err));
  if (!decoder.handle_) return Error{mpg123_plain_strerror(err)};
  mpg123_handle* handle = decoder.handle_;
  const long flags = MPG123_FORCE_STEREO | MPG123_GAPLESS | MPG123_QUIET;
  if (mpg123_param(handle, MPG123_ADD_FLAGS, flags, 0) != MPG123_OK) return decoder.lastError();
  // Nothing but signed 16-bit stereo, at whatever rate the stream has.
  if (mpg123_format_none(handle) != MPG123_OK) return decoder.lastError();
  const long* rates = nullptr;
  size_t count = 0;
  mpg123_rates(&rates, &count);
  for (size_t i = 0; i < count; ++i) {
    if (mpg123_format(handle, rates[i], MPG123_STEREO, MPG123_ENC_SIGNED_16) != MPG123_OK) {
      return decoder.lastError();
    }
  }
  return decoder;
}

Mpg123Handle::Mpg123Handle(mpg123_handle_struct* handle) : handle_(handle) {}

Mpg123Handle::Mpg123Handle(Mpg123Handle&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), source_(std::move(other.source_)) {}

Mpg123Handle& Mpg123Handle::operator=(Mpg123Handle&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = std::exchange(other.handle_, nullptr);
    source_ = std::move(other.source_);
  }
  return *this;
}

Mpg123Handle::~Mpg123Handle() { release(); }

void Mpg123Handle::release() noexcept {
  if (!handle_) return;
  mpg123_close(handle_);
  mpg123_delete(handle_);
  handle_ = nullptr;
}

Error Mpg123Handle::lastError() const { return Error{mpg123_strerror(handle_)}; }

Status Mpg123Handle::openDescriptor(int fd, int64_t maxBytes) {
  auto source = std::make_unique<Source>();
  source->fd = fd;
  source->maxBytes = maxBytes;
  off_t start = ::lseek(fd, 0, SEEK_CUR);
  source->position = start > 0 ? start : 0;
  if (mpg123_replace_reader_handle(handle_, &Source::read, &Source::seek, nullptr) != MPG123_OK) {
    return lastError();
  }
  if (mpg123_open_handle(handle_, source.get()) != MPG123_OK) return lastError();
  source_ = std::move(source);
  return std::nullopt;
}

Result<Mpg123Handle::Format> Mpg123Handle::format() {
  long rate = 0;
  int channels = 0;
  int encoding = 0;
  const int status = mpg123_getformat(handle_, &rate, &channels, &encoding);
  if (status == MPG123_DONE) return Format{0, true};
  if (status != MPG123_OK) return lastError();
  return Format{rate, false};
}

int64_t Mpg123Handle::announcedSamples() { return mpg123_length(handle_); }

int64_t Mpg123Handle::scannedSamples() {
  if (mpg123_scan(handle_) != MPG123_OK) return -1;
  return mpg123_length(handle_);
}

Result<Mpg123Handle::Frame> Mpg123Handle::decodeFrame() {
  off_t frameNumber = 0;
  unsigned char* audio = nullptr;
  size_t bytes = 0;
  const int status = mpg123_decode_frame(handle_, &frameNumber, &audio, &bytes);
  Frame frame;
  if (bytes > 0) frame.audio = std::span<const uint8_t>(audio, bytes);
  if (status == MPG123_DONE) {
    frame.done = true;
    return frame;
  }
  if (status == MPG123_NEW_FORMAT || status == MPG123_OK) return frame;
  return lastError();
}

Result<Mpg123Handle::Frame> Mpg123Handle::decodeFrameInto(uint8_t* room, size_t roomBytes) {
  if (mpg123_replace_buffer(handle_, room, roomBytes) != MPG123_OK) return lastError();
  return decodeFrame();
}

size_t Mpg123Handle::frameBytesAtMost() { return mpg123_outblock(handle_); }

}  // namespace corvane::lib
