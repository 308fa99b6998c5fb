#include "audio/pcm_decoder.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <new>

#include <fmt/format.h>

#include "audio/pcm.h"

#include "lib/mpg123/mpg123_handle.h"

namespace corvane {

namespace {

// Room left beyond the expected length, so an estimate a little short does not grow the buffer.
constexpr size_t kSpareBytes = 64 * 1024;
// One MPEG frame holds at most 1 152 samples per channel.
constexpr size_t kMaxFrameBytes = 1152 * 4;

std::atomic<int64_t> framesDecoded{0};

// Backs the whole-2 MiB stretches of a big buffer with huge pages where the system allows
// it: a three-minute decode then takes a few dozen page faults instead of ~8 000.
void adviseHugePages(const std::vector<uint8_t>& buffer) {
  constexpr uintptr_t kHugePage = 2 * 1024 * 1024;
  auto begin = (reinterpret_cast<uintptr_t>(buffer.data()) + kHugePage - 1) & ~(kHugePage - 1);
  auto end = (reinterpret_cast<uintptr_t>(buffer.data()) + buffer.capacity()) & ~(kHugePage - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);  // a hint only
}

// The buffer a bounded decode sets aside, after asking `admit` whether the peak its real
// length needs may be taken; an error when not.
Result<size_t> admittedReservation(lib::Mpg123Handle& decoder, int64_t fileBytes, long rate,
                                   const DecodeAdmission& admit) {
  const int64_t samples = decoder.scannedSamples();
  if (samples < 0) return Error{"cannot tell the length of the stream"};
  const size_t reserve = pcmReservationBytes(samples, fileBytes);
  int64_t peak = static_cast<int64_t>(reserve);
  // The resampled copy is made while the decoded buffer is still held.
  if (rate >= 1 && rate != kOutputRate) {
    peak += resampledFrameCount(samples, static_cast<int>(rate), kOutputRate) * kFrameBytes;
  }
  if (!admit(peak)) return Error{fmt::format("decoding would take {} bytes, more than it may", peak)};
  return reserve;
}

Result<DecodedPcm> decodeWhole(int fd, const DecodeAdmission& admit) {
  struct stat st {};
  const int64_t fileBytes = ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  auto opened = lib::Mpg123Handle::create();
  if (!opened) return opened.error();
  lib::Mpg123Handle& decoder = *opened;
  if (auto failure = decoder.openDescriptor(fd, kMaxMp3FileBytes)) return *failure;

  DecodedPcm result;
  auto format = decoder.format();
  if (!format) return format.error();
  if (format->done) return result;  // no audio frame at all
  result.rate = static_cast<int>(format->rate);

  const bool bounded = static_cast<bool>(admit);
  if (bounded) {
    // The whole peak is known and granted before a frame is decoded, and the buffer
    // never grows past it (growing would hold the old and the new buffer at once).
    auto reserve = admittedReservation(decoder, fileBytes, format->rate, admit);
    if (!reserve) return reserve.error();
    result.data.reserve(*reserve);
    adviseHugePages(result.data);
  } else if (size_t reserve = pcmReservationBytes(decoder.announcedSamples(), fileBytes)) {
    // The announced length (exact with an Info header, estimated otherwise, possibly a
    // lie) sizes the buffer once, so the decoded audio is not copied while it grows.
    try {
      result.data.reserve(reserve);
      adviseHugePages(result.data);
    } catch (const std::bad_alloc&) {
      // Only a hint: decode into a growing buffer instead.
    }
  }
  // Frame by frame: the decoder hands out its own buffer, which is appended once.
  for (;;) {
    auto frame = decoder.decodeFrame();
    if (!frame) return frame.error();
    if (!frame->audio.empty()) framesDecoded.fetch_add(1, std::memory_order_relaxed);
    if (bounded && result.data.size() + frame->audio.size() > result.data.capacity()) {
      return Error{"the stream holds more audio than its frames announce"};
    }
    result.data.insert(result.data.end(), frame->audio.begin(), frame->audio.end());
    if (frame->done) break;
  }
  // A poor estimate left much unused room: give it back (the one copy a decode may make;
  // a bounded decode's estimate is exact, and a copy would exceed its peak).
  if (!bounded && result.data.capacity() - result.data.size() > std::max(result.data.size() / 8, 4 * kSpareBytes)) {
    result.data.shrink_to_fit();
  }
  return result;
}

}  // namespace

size_t pcmReservationBytes(int64_t announcedSamples, int64_t fileBytes) {
  if (announcedSamples <= 0 || fileBytes <= 0) return 0;
  const int64_t possible = std::min(fileBytes, kMaxMp3FileBytes) * kMaxSamplesPerFileByte;
  const int64_t samples = std::min(announcedSamples, possible);
  return static_cast<size_t>(samples) * 4 + kSpareBytes + 2 * kMaxFrameBytes;
}

Result<DecodedPcm> decodeMp3(int fd, const DecodeAdmission& admit) {
  try {
    return decodeWhole(fd, admit);
  } catch (const std::bad_alloc&) {
    return Error{"not enough memory to decode"};
  }
}

int64_t mpegFramesDecoded() { return framesDecoded.load(std::memory_order_relaxed); }

}  // namespace corvane
