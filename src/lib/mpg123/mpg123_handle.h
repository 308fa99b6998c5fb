#pragma once
// One libmpg123 decoder handle, closed and deleted with its owner. It reads from a
// descriptor its caller opened (and keeps open) through our own read callback, so the
// file that was checked is the file that is decoded, and never more than a set number
// of bytes of it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/error.h"

struct mpg123_handle_struct;

namespace corvane::lib {

class Mpg123Handle {
 public:
  /// A decoder that yields signed 16-bit stereo at the stream's own rate (mono is
  /// doubled), gapless, quiet. Initialises the library once per process.
  static Result<Mpg123Handle> create();

  Mpg123Handle(Mpg123Handle&&) noexcept;
  Mpg123Handle& operator=(Mpg123Handle&&) noexcept;
  ~Mpg123Handle();

  /// Starts reading `fd` from its current offset; reads stop after `maxBytes`.
  Status openDescriptor(int fd, int64_t maxBytes);

  struct Format {
    long rate = 0;
    bool done = false;  ///< the stream holds no audio frame at all
  };
  Result<Format> format();

  /// Samples per channel the stream announces (exact with an Info header, else an
  /// estimate; a header may also lie); 0 or less when unknown.
  int64_t announcedSamples();

  /// Samples per channel the stream really holds: every frame header is read (nothing
  /// is decoded) and the read position goes back to where it was. Less than 0 when the
  /// scan fails.
  int64_t scannedSamples();

  struct Frame {
    std::span<const uint8_t> audio;  ///< valid until the next call
    bool done = false;               ///< the end of the stream (audio may still hold bytes)
  };
  Result<Frame> decodeFrame();
  /// Decodes the next frame straight into `room` (at least frameBytesAtMost() bytes);
  /// the frame's audio starts at `room`. Saves copying every frame out of the
  /// decoder's own buffer.
  Result<Frame> decodeFrameInto(uint8_t* room, size_t roomBytes);
  /// The most one decoded frame can take with this stream's format.
  size_t frameBytesAtMost();

 private:
  struct Source;
  explicit Mpg123Handle(mpg123_handle_struct* handle);
  Error lastError() const;
  void release() noexcept;

  mpg123_handle_struct* handle_ = nullptr;
  std::unique_ptr<Source> source_;  // must outlive the open stream
};

}  // namespace corvane::lib
