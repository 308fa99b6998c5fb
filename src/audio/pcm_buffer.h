#pragma once
// Decoded audio in the output format, shared read-only by the cache, tracks and output
// streams. Its length is known before its first frame is decoded (every frame header is
// read first), so durations, seeks and loops are exact from the start; the bytes
// themselves arrive front to back while a background decode runs, so a play starts on
// the first frames. A reader waits for the bytes it is about to read: never garbage,
// never silence standing in for audio.
//
// The room for a decode is mapped once and left untouched, so the memory the process
// holds grows only with what has been decoded.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "common/error.h"

namespace corvane {

class PcmData {
 public:
  /// Audio that is whole already.
  static std::shared_ptr<PcmData> whole(std::vector<uint8_t> bytes);
  /// `sizeBytes` still to be decoded, into `capacityBytes` (at least `sizeBytes`) of
  /// room that is not touched until written. Throws std::bad_alloc when the room
  /// cannot be mapped.
  static std::shared_ptr<PcmData> pending(size_t sizeBytes, size_t capacityBytes);

  PcmData(const PcmData&) = delete;
  PcmData& operator=(const PcmData&) = delete;
  ~PcmData();

  /// The first byte; bytes past decodedBytes() must not be read before waitDecoded.
  const uint8_t* data() const { return data_; }
  /// The length the audio has: known up front, final once the decode ended (a stream
  /// shorter than its frame headers said shrinks it then, never grows it).
  size_t size() const { return size_.load(std::memory_order_acquire); }
  bool empty() const { return size() == 0; }

  /// Waits until bytes [0, endByte) are decoded or the decode has ended. The result is
  /// how far reading may go: endByte, or less when the audio ends sooner. A decode that
  /// failed before reaching endByte is its error. Reading up to the end waits for the
  /// decode to end, so a stream that breaks off after its last whole frame fails too.
  Result<size_t> waitDecoded(size_t endByte) const;
  /// Waits for the whole decode; its error when it failed.
  Status waitWhole() const;
  /// All of the audio once decoded (empty when the decode failed). For checks and tests.
  std::span<const uint8_t> wholeBytes() const;

  size_t decodedBytes() const { return decoded_.load(std::memory_order_acquire); }
  /// The decode ended, well or not.
  bool finished() const;
  /// The decode failed: its error.
  Status failure() const;

  // The one decoding task's side.
  uint8_t* writable() { return data_; }
  size_t capacity() const { return capacity_; }
  /// Bytes [0, decodedBytes) are written and may be read.
  void publish(size_t decodedBytes);
  /// The decode ended with `totalBytes` of audio (at most the size announced).
  void finish(size_t totalBytes);
  /// The decode failed: every waiting and later reader gets `error`.
  void fail(Error error);

 private:
  PcmData() = default;
  std::vector<uint8_t> owned_;  // whole audio
  uint8_t* mapped_ = nullptr;   // room of a pending decode
  uint8_t* data_ = nullptr;
  size_t capacity_ = 0;
  std::atomic<size_t> size_{0};
  std::atomic<size_t> decoded_{0};
  mutable std::mutex mu_;  // a leaf
  mutable std::condition_variable progressed_;
  mutable size_t wakeAt_ = SIZE_MAX;  // the least end a reader waits for: the decode wakes nobody before
  bool finished_ = false;
  Status error_;
};

bool operator==(const PcmData& a, const PcmData& b);
bool operator==(const PcmData& a, const std::vector<uint8_t>& b);

}  // namespace corvane
