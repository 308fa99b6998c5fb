#include "audio/pcm_decoder.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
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

struct StreamingMp3Decode::State {
  State(UniqueFd f, lib::Mpg123Handle d) : file(std::move(f)), decoder(std::move(d)) {}
  UniqueFd file;
  lib::Mpg123Handle decoder;
  size_t written = 0;
  bool done = false;

  // Decodes one frame in place at the end of what `buffer` holds; a stream that goes on
  // past the buffer's length is cut there.
  Status decodeNext(PcmData& buffer) {
    uint8_t* at = buffer.writable() + written;
    auto frame = decoder.decodeFrameInto(at, buffer.capacity() - written);
    if (!frame) return frame.error();
    if (const size_t bytes = frame->audio.size()) {
      framesDecoded.fetch_add(1, std::memory_order_relaxed);
      // The decoder falls back to its own buffer when the stream changes format.
      if (frame->audio.data() != at) std::memmove(at, frame->audio.data(), bytes);
      written += bytes;
    }
    if (written > buffer.size()) {
      written = buffer.size();
      done = true;
    }
    if (frame->done) done = true;
    return std::nullopt;
  }
};

StreamingMp3Decode::StreamingMp3Decode(std::unique_ptr<State> state, std::shared_ptr<PcmData> buffer)
    : state_(std::move(state)), buffer_(std::move(buffer)) {}

StreamingMp3Decode::~StreamingMp3Decode() = default;

Result<StreamingMp3Decode::Opened> StreamingMp3Decode::open(UniqueFd file, int64_t fileBytes) {
  try {
    auto created = lib::Mpg123Handle::create();
    if (!created) return created.error();
    auto state = std::make_unique<State>(std::move(file), std::move(*created));
    if (auto failure = state->decoder.openDescriptor(state->file.get(), kMaxMp3FileBytes)) return *failure;
    auto format = state->decoder.format();
    if (!format) return format.error();
    if (format->done) return Error{kNoMpegAudio};
    if (format->rate != kOutputRate) return Opened{nullptr, std::move(state->file)};
    const int64_t samples = state->decoder.scannedSamples();
    if (samples < 0) return Opened{nullptr, std::move(state->file)};
    // Frame headers can claim more than the file's bytes can carry; never size by that.
    const int64_t possible = std::min(fileBytes, kMaxMp3FileBytes) * kMaxSamplesPerFileByte;
    const size_t size = static_cast<size_t>(std::min(samples, possible)) * kFrameBytes;
    // Room for one more whole frame: the decoder writes a frame at a time, also the
    // last one, whose end the stream's length may cut.
    auto buffer = PcmData::pending(size, size + std::max(state->decoder.frameBytesAtMost(), kMaxFrameBytes));
    // Up to the first audio now: a stream that holds none fails the load itself.
    while (state->written == 0 && !state->done) {
      if (auto failure = state->decoder.decodeFrameInto(buffer->writable(), buffer->capacity()); !failure) {
        return failure.error();
      } else if (const size_t bytes = failure->audio.size()) {
        framesDecoded.fetch_add(1, std::memory_order_relaxed);
        if (failure->audio.data() != buffer->writable()) std::memmove(buffer->writable(), failure->audio.data(), bytes);
        state->written = std::min(bytes, size);
        if (bytes > size) state->done = true;
      }
    }
    if (state->written == 0) return Error{kNoMpegAudio};
    buffer->publish(state->written);
    if (state->done) buffer->finish(state->written);
    return Opened{std::unique_ptr<StreamingMp3Decode>(new StreamingMp3Decode(std::move(state), std::move(buffer))), {}};
  } catch (const std::bad_alloc&) {
    return Error{"not enough memory to decode"};
  }
}

Status StreamingMp3Decode::run() {
  State& s = *state_;
  while (!s.done) {
    // Nobody holds the audio any more (its tracks stopped, the cache did not keep it),
    // and nobody can get it again: decoding the rest would be for nothing.
    if (buffer_.use_count() == 1) {
      state_.reset();
      return std::nullopt;
    }
    if (auto failure = s.decodeNext(*buffer_)) return failure;
    buffer_->publish(s.written);
  }
  buffer_->finish(s.written);
  state_.reset();  // the file and the decoder go as soon as the audio is whole
  return std::nullopt;
}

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
