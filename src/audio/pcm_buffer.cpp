#include "audio/pcm_buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

namespace corvane {

std::shared_ptr<PcmData> PcmData::whole(std::vector<uint8_t> bytes) {
  std::shared_ptr<PcmData> pcm(new PcmData());
  pcm->owned_ = std::move(bytes);
  pcm->data_ = pcm->owned_.data();
  pcm->capacity_ = pcm->owned_.size();
  pcm->size_.store(pcm->owned_.size(), std::memory_order_relaxed);
  pcm->decoded_.store(pcm->owned_.size(), std::memory_order_relaxed);
  pcm->finished_ = true;
  return pcm;
}

std::shared_ptr<PcmData> PcmData::pending(size_t sizeBytes, size_t capacityBytes) {
  capacityBytes = std::max({capacityBytes, sizeBytes, size_t{1}});
  // A mapping of its own: its pages are only backed once written, and all of it goes
  // back to the system when the audio is dropped (a heap block could stay behind).
  void* room = ::mmap(nullptr, capacityBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (room == MAP_FAILED) throw std::bad_alloc();
  // Large pages where the system offers them: a three-minute decode then takes a few
  // dozen page faults instead of ~8 000.
  (void)::madvise(room, capacityBytes, MADV_HUGEPAGE);
  std::shared_ptr<PcmData> pcm(new PcmData());
  pcm->mapped_ = static_cast<uint8_t*>(room);
  pcm->data_ = pcm->mapped_;
  pcm->capacity_ = capacityBytes;
  pcm->size_.store(sizeBytes, std::memory_order_relaxed);
  return pcm;
}

PcmData::~PcmData() {
  if (mapped_) ::munmap(mapped_, capacity_);
}

Result<size_t> PcmData::waitDecoded(size_t endByte) const {
  // The last bytes are read only once the decode has ended: a stream that breaks off
  // right after them fails its readers too, instead of seeming to end well.
  if (endByte < size_.load(std::memory_order_acquire) && decoded_.load(std::memory_order_acquire) >= endByte) {
    return endByte;
  }
  std::unique_lock lock(mu_);
  while (!finished_ && (decoded_.load(std::memory_order_relaxed) < endByte ||
                        endByte >= size_.load(std::memory_order_relaxed))) {
    wakeAt_ = std::min(wakeAt_, endByte);
    progressed_.wait(lock);
  }
  if (error_) return *error_;
  return std::min(endByte, size_.load(std::memory_order_relaxed));
}

Status PcmData::waitWhole() const {
  auto reached = waitDecoded(size());
  if (!reached) return reached.error();
  // A stream may end shorter than announced: wait for the end itself.
  std::unique_lock lock(mu_);
  progressed_.wait(lock, [&] { return finished_; });
  return error_;
}

std::span<const uint8_t> PcmData::wholeBytes() const {
  if (waitWhole()) return {};
  return {data_, size()};
}

bool PcmData::finished() const {
  std::lock_guard lock(mu_);
  return finished_;
}

Status PcmData::failure() const {
  std::lock_guard lock(mu_);
  return error_;
}

void PcmData::publish(size_t decodedBytes) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    const size_t decoded = std::min(decodedBytes, size_.load(std::memory_order_relaxed));
    decoded_.store(decoded, std::memory_order_release);
    // Called after every frame: waking a reader that still waits would cost the decode
    // a context switch a frame.
    if (decoded >= wakeAt_) {
      wake = true;
      wakeAt_ = SIZE_MAX;  // the readers still short of their end ask again
    }
  }
  if (wake) progressed_.notify_all();
}

void PcmData::finish(size_t totalBytes) {
  {
    std::lock_guard lock(mu_);
    const size_t total = std::min(totalBytes, size_.load(std::memory_order_relaxed));
    size_.store(total, std::memory_order_release);
    decoded_.store(total, std::memory_order_release);
    finished_ = true;
  }
  progressed_.notify_all();
}

void PcmData::fail(Error error) {
  {
    std::lock_guard lock(mu_);
    if (!error_) error_ = std::move(error);
    finished_ = true;
  }
  progressed_.notify_all();
}

bool operator==(const PcmData& a, const PcmData& b) {
  auto left = a.wholeBytes();
  auto right = b.wholeBytes();
  return left.size() == right.size() && std::equal(left.begin(), left.end(), right.begin());
}

bool operator==(const PcmData& a, const std::vector<uint8_t>& b) {
  auto bytes = a.wholeBytes();
  return bytes.size() == b.size() && std::equal(bytes.begin(), bytes.end(), b.begin());
}

}  // namespace corvane
