/*
 * Wraps a libmpg123 handle set up for signed 16-bit stereo output and feeds it from a caller's
 * descriptor through a Source. The Source buffers reads 64 KiB at a time and stops at maxBytes.
 * create configures the handle. openDescriptor must come next: it installs Source's read and seek
 * callbacks and opens the stream. format, the sample counts and the frame decoders then work on
 * that stream. release closes the stream while source_ still holds its Source.
 */
#include "lib/mpg123/mpg123_handle.h"

#include <mpg123.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

namespace corvane::lib {

// What the read callback works on: the caller's descriptor and how far it may read.
// The decoder asks for a frame header, then its body (a few hundred bytes each), so
// reads go through a buffer: one system call per 64 KiB instead of two per frame.
struct Mpg123Handle::Source {
  static constexpr size_t kBufferBytes = 64 * 1024;

  int fd = -1;
  int64_t position = 0;  // where the decoder reads next
  int64_t maxBytes = 0;
  std::unique_ptr<uint8_t[]> buffer = std::make_unique<uint8_t[]>(kBufferBytes);
  int64_t bufferStart = 0;  // the file offset of buffer[0]
  size_t bufferFill = 0;

  ssize_t readFile(void* into, size_t bytes) {
    ssize_t got;
    do {
      got = ::read(fd, into, bytes);
    } while (got < 0 && errno == EINTR);
    return got;
  }

  static mpg123_ssize_t read(void* self, void* into, size_t bytes) {
    auto* source = static_cast<Source*>(self);
    // left is measured against the absolute position, so maxBytes is the offset where reading
    // stops. Example: with maxBytes 1000 and position 990, a request for 64 bytes shrinks to 10.
    // At 1000 it shrinks to 0 and the call returns 0, which the decoder takes as the end of the
    // file.
    const int64_t left = std::max<int64_t>(source->maxBytes - source->position, 0);
    bytes = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(bytes), left));
    auto* out = static_cast<uint8_t*>(into);
    size_t copied = 0;
    while (copied < bytes) {
      const int64_t at = source->position - source->bufferStart;
      // Bytes come from the buffer while position lies in [bufferStart, bufferStart + bufferFill).
      if (at >= 0 && at < static_cast<int64_t>(source->bufferFill)) {
        const size_t n = std::min(source->bufferFill - static_cast<size_t>(at), bytes - copied);
        std::memcpy(out + copied, source->buffer.get() + at, n);
        copied += n;
        source->position += static_cast<int64_t>(n);
        continue;
      }
      // The file's offset is always the end of the buffered bytes, which is here.
      const ssize_t got = source->readFile(source->buffer.get(), kBufferBytes);
      // A read error after some bytes were copied reports those bytes; it fails only when none
      // were.
      if (got < 0) return copied > 0 ? static_cast<mpg123_ssize_t>(copied) : -1;
      source->bufferStart = source->position;
      source->bufferFill = static_cast<size_t>(got);
      if (got == 0) break;  // the end of the file
    }
    return static_cast<mpg123_ssize_t>(copied);  // the cap reads as the end of the file
  }

  static off_t seek(void* self, off_t offset, int whence) {
    auto* source = static_cast<Source*>(self);
    int64_t target = offset;
    if (whence == SEEK_CUR) target = source->position + offset;
    const int64_t bufferEnd = source->bufferStart + static_cast<int64_t>(source->bufferFill);
    // SEEK_END is never served from the buffer, since the file's size is not known here. The range
    // includes bufferEnd, so a seek there needs no system call, and the next read refills from
    // that offset.
    if (whence != SEEK_END && target >= source->bufferStart && target <= bufferEnd) {
      source->position = target;  // within what is buffered: no system call
      return static_cast<off_t>(target);
    }
    // A failed lseek returns -1 and leaves position and the buffer as they were.
    off_t at = whence == SEEK_END ? ::lseek(source->fd, offset, SEEK_END) : ::lseek(source->fd, target, SEEK_SET);
    if (at >= 0) {
      source->position = at;
      source->bufferStart = at;
      source->bufferFill = 0;
    }
    return at;
  }
};

Result<Mpg123Handle> Mpg123Handle::create() {
  static std::once_flag initOnce;
  // mpg123_init runs once per process, even when several threads create decoders at once.
  std::call_once(initOnce, [] { mpg123_init(); });
  int err = MPG123_OK;
  // On every early return below, decoder's destructor releases the handle.
  Mpg123Handle decoder(mpg123_new(nullptr, &err));
  if (!decoder.handle_) return Error{mpg123_plain_strerror(err)};
  mpg123_handle* handle = decoder.handle_;
  const long flags = MPG123_FORCE_STEREO | MPG123_GAPLESS | MPG123_QUIET;
  if (mpg123_param(handle, MPG123_ADD_FLAGS, flags, 0) != MPG123_OK) return decoder.lastError();
  // Nothing but signed 16-bit stereo, at whatever rate the stream has.
  if (mpg123_format_none(handle) != MPG123_OK) return decoder.lastError();
  // Every rate the library supports is enabled again in stereo S16 only; MPG123_FORCE_STEREO lets
  // mono streams match that format.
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
    // release closes the old stream before source_ is replaced, since that stream's callbacks
    // point into the old Source.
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
  // A descriptor that cannot seek (lseek returns -1) starts counting at 0.
  off_t start = ::lseek(fd, 0, SEEK_CUR);
  source->position = start > 0 ? start : 0;
  source->bufferStart = source->position;
  if (mpg123_replace_reader_handle(handle_, &Source::read, &Source::seek, nullptr) != MPG123_OK) {
    return lastError();
  }
  // source_ is set only once the stream has opened; on failure the local Source is freed on
  // return.
  if (mpg123_open_handle(handle_, source.get()) != MPG123_OK) return lastError();
  source_ = std::move(source);
  return std::nullopt;
}

Result<Mpg123Handle::Format> Mpg123Handle::format() {
  long rate = 0;
  int channels = 0;
  int encoding = 0;
  const int status = mpg123_getformat(handle_, &rate, &channels, &encoding);
  // MPG123_DONE here means the stream ended before any frame, which is reported as done rather
  // than as an error.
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
  // The span points into the decoder's buffer, or into room, and is set even when the status ends
  // the stream.
  if (bytes > 0) frame.audio = std::span<const uint8_t>(audio, bytes);
  if (status == MPG123_DONE) {
    frame.done = true;
    return frame;
  }
  // MPG123_NEW_FORMAT is treated as success, and the frame is returned as it is.
  if (status == MPG123_NEW_FORMAT || status == MPG123_OK) return frame;
  return lastError();
}

Result<Mpg123Handle::Frame> Mpg123Handle::decodeFrameInto(uint8_t* room, size_t roomBytes) {
  // The decoder then writes its output into room for the decode that follows.
  if (mpg123_replace_buffer(handle_, room, roomBytes) != MPG123_OK) return lastError();
  return decodeFrame();
}

size_t Mpg123Handle::frameBytesAtMost() { return mpg123_outblock(handle_); }

}  // namespace corvane::lib
