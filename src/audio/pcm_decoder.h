#pragma once
// The MP3 decoder behind the PCM pipeline: libmpg123 kept at the edge, so the rest of
// the audio code only sees interleaved stereo 16-bit samples and a rate.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "audio/pcm_buffer.h"
#include "common/error.h"
#include "common/unique_fd.h"

namespace corvane {

/// The largest MP3 file we read: over an hour at 320 kbps is ~150 MiB, so anything past
/// this is not a sound effect or a song but a mistake (or a file still growing), and
/// decoding it whole would take gigabytes of memory.
inline constexpr int64_t kMaxMp3FileBytes = int64_t{512} * 1024 * 1024;

/// Samples per channel one byte of MPEG audio can carry at most: 8 × rate ÷ bitrate,
/// largest for the lowest bitrate at the highest rate of the low-rate extensions
/// (8 kbps at 24 kHz, Layers II and III). A header claiming more than file bytes ×
/// this is lying; free-format streams may exceed it, but only the reservation is
/// bounded by it, never the decode.
inline constexpr int64_t kMaxSamplesPerFileByte = 24;

/// The text of a stream that holds no MPEG audio at all.
inline constexpr const char* kNoMpegAudio = "no MPEG audio found";

struct DecodedPcm {
  /// Interleaved two-channel signed 16-bit little-endian samples (mono is doubled).
  std::vector<uint8_t> data;
  /// The stream's own rate in frames per second; 0 when no frame was decoded.
  int rate = 0;
};

/// Decides, before a single frame is decoded, whether a decode that will hold at most
/// `peakBytes` at once (its output and, for a stream not at the output rate, the
/// resampled copy made of it) may go ahead.
using DecodeAdmission = std::function<bool(int64_t peakBytes)>;

/// Decodes the whole MP3 stream read incrementally from the open descriptor `fd`
/// (which stays open), reading at most kMaxMp3FileBytes. Gapless: files with a
/// LAME/Info header give exact lengths. The header's length only sizes the buffer,
/// within what the file's size can hold. Errors carry libmpg123's own texts; running
/// out of memory is an error too ("not enough memory to decode"), never an exception.
///
/// With `admit`, the decode is bounded: every frame header is read first (nothing is
/// decoded) to learn the stream's real length, `admit` is asked with the peak that
/// length needs, and the decode then never holds more than that: a refusal or a stream
/// that turns out longer than its frames said is an error, and no buffer ever grows.
Result<DecodedPcm> decodeMp3(int fd, const DecodeAdmission& admit = {});

/// A stream at the output rate decoded straight into its final buffer, front to back,
/// while the buffer is already in use. Opening reads every frame header (nothing is
/// decoded) to learn the exact length, sizes the buffer from it, and decodes until the
/// first audio arrives, so a file that holds no audio fails here, not in a reader.
class StreamingMp3Decode {
 public:
  /// What opening found: a stream to decode further, or one that cannot stream (not at
  /// the output rate, or of unknown length), to be decoded whole instead.
  struct Opened {
    std::unique_ptr<StreamingMp3Decode> decode;  ///< null: decode whole
    UniqueFd file;  ///< to decode whole: the file handed in, its offset anywhere
  };
  /// `file` is kept open while decoding. Errors carry libmpg123's texts; a stream
  /// without audio is "no MPEG audio found".
  static Result<Opened> open(UniqueFd file, int64_t fileBytes);
  ~StreamingMp3Decode();

  /// The buffer being filled; its size is the stream's length.
  const std::shared_ptr<PcmData>& buffer() const { return buffer_; }
  /// Decodes the rest into the buffer, publishing after every frame, then finishes it.
  /// A stream that holds more than its frame headers said is cut at that length; one
  /// that holds less ends the buffer sooner. A decoder error is returned and the
  /// buffer left to the caller to fail. A decode whose buffer nobody else holds any
  /// more stops early.
  Status run();

 private:
  struct State;
  StreamingMp3Decode(std::unique_ptr<State> state, std::shared_ptr<PcmData> buffer);
  std::unique_ptr<State> state_;
  std::shared_ptr<PcmData> buffer_;
};

/// MPEG frames decoded by this process so far, by every decode.
int64_t mpegFramesDecoded();

/// Bytes to set aside for the output of a stream of `fileBytes` bytes that announces
/// `announcedSamples` samples per channel: the announcement, bounded by the file size.
size_t pcmReservationBytes(int64_t announcedSamples, int64_t fileBytes);

}  // namespace corvane
