#include "audio/pcm_decoder.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <new>

#include "lib/mpg123/mpg123_handle.h"

namespace corvane {

namespace {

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

Result<DecodedPcm> decodeWhole(int fd) {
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

  // The announced length (exact with an Info header, estimated otherwise, possibly a
  // lie) sizes the buffer once, so the decoded audio is not copied while it grows.
  if (size_t reserve = pcmReservationBytes(decoder.announcedSamples(), fileBytes)) {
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
    result.data.insert(result.data.end(), frame->audio.begin(), frame->audio.end());
    if (frame->done) break;
  }
  // A poor estimate left much unused room: give it back (the one copy a decode may make).
  if (result.data.capacity() - result.data.size() > std::max(result.data.size() / 8, 4 * kSpareBytes)) {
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

Result<DecodedPcm> decodeMp3(int fd) {
  try {
    return decodeWhole(fd);
  } catch (const std::bad_alloc&) {
    return Error{"not enough memory to decode"};
  }
}

}  // namespace corvane
