#include "audio/pcm_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "audio/pcm_decoder.h"
#include "common/paths.h"
#include "common/unique_fd.h"

namespace corvane {

Result<FileStatus> statAudioFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error{"stat " + path + ": " + errnoText(errno)};
  return FileStatus{static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                    static_cast<int64_t>(st.st_size)};
}

PcmBuffer PcmCache::get(const std::string& audioPath, const FileStatus& status) {
  std::vector<PcmBuffer> freed;  // declared before the lock: dropped buffers are freed after unlocking
  std::lock_guard lock(mu_);
  auto it = items_.find(audioPath);
  if (it == items_.end()) return nullptr;
  if (it->second.modTimeUnixNano == status.modTimeUnixNano && it->second.sizeBytes == status.sizeBytes) {
    recency_.splice(recency_.begin(), recency_, it->second.recency);
    return it->second.pcmData;
  }
  eraseLocked(it, freed);
  return nullptr;
}

bool PcmCache::contains(const std::string& audioPath, const FileStatus& status) {
  std::lock_guard lock(mu_);
  auto it = items_.find(audioPath);
  return it != items_.end() && it->second.modTimeUnixNano == status.modTimeUnixNano &&
         it->second.sizeBytes == status.sizeBytes;
}

void PcmCache::put(const std::string& audioPath, const FileStatus& status, PcmBuffer pcmData) {
  if (!pcmData || pcmData->empty()) return;
  std::vector<PcmBuffer> freed;  // freed after unlocking
  std::lock_guard lock(mu_);
  if (auto it = items_.find(audioPath); it != items_.end()) eraseLocked(it, freed);
  recency_.push_front(audioPath);
  const auto bytes = static_cast<int64_t>(pcmData->size());
  bytes_ += bytes;
  items_[audioPath] = CachedPcmData{status.modTimeUnixNano, status.sizeBytes, bytes, std::move(pcmData), recency_.begin()};
  keepBudgetLocked(freed);
}

bool PcmCache::putIfRoom(const std::string& audioPath, const FileStatus& status, PcmBuffer pcmData) {
  std::vector<PcmBuffer> freed;  // freed after unlocking
  std::lock_guard lock(mu_);
  return putIfRoomLocked(audioPath, status, std::move(pcmData), freed);
}

bool PcmCache::putIfRoomLocked(const std::string& audioPath, const FileStatus& status, PcmBuffer pcmData,
                               std::vector<PcmBuffer>& freed) {
  if (!pcmData || pcmData->empty()) return false;
  auto existing = items_.find(audioPath);
  const int64_t replacedBytes = existing == items_.end() ? 0 : existing->second.bytes;
  if (bytes_ + reservedBytes_ - replacedBytes + static_cast<int64_t>(pcmData->size()) > budgetBytes_) return false;
  if (existing != items_.end()) eraseLocked(existing, freed);
  // A warmed file has not been played: it is the first to go when room is needed.
  recency_.push_back(audioPath);
  const auto bytes = static_cast<int64_t>(pcmData->size());
  bytes_ += bytes;
  items_[audioPath] =
      CachedPcmData{status.modTimeUnixNano, status.sizeBytes, bytes, std::move(pcmData), std::prev(recency_.end())};
  return true;
}

PcmCache::Reservation::Reservation(Reservation&& other) noexcept
    : cache_(std::exchange(other.cache_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

PcmCache::Reservation::~Reservation() {
  if (!cache_ || bytes_ == 0) return;
  std::lock_guard lock(cache_->mu_);
  cache_->reservedBytes_ -= bytes_;
}

std::optional<PcmCache::Reservation> PcmCache::reserve(int64_t bytes) {
  if (bytes < 0) return std::nullopt;
  std::lock_guard lock(mu_);
  if (bytes_ + reservedBytes_ + bytes > budgetBytes_) return std::nullopt;
  reservedBytes_ += bytes;
  return Reservation(this, bytes);
}

bool PcmCache::putReserved(const std::string& audioPath, const FileStatus& status, PcmBuffer pcmData,
                           Reservation reservation) {
  std::vector<PcmBuffer> freed;  // freed after unlocking
  std::lock_guard lock(mu_);
  // The room goes back in the same step as the buffer takes its part of it.
  if (reservation.cache_ == this) {
    reservedBytes_ -= std::exchange(reservation.bytes_, 0);
  }
  return putIfRoomLocked(audioPath, status, std::move(pcmData), freed);
}

int64_t PcmCache::reservedBytes() {
  std::lock_guard lock(mu_);
  return reservedBytes_;
}

void PcmCache::eraseLocked(std::map<std::string, CachedPcmData>::iterator it, std::vector<PcmBuffer>& freed) {
  bytes_ -= it->second.bytes;
  recency_.erase(it->second.recency);
  freed.push_back(std::move(it->second.pcmData));
  items_.erase(it);
}

void PcmCache::keepBudgetLocked(std::vector<PcmBuffer>& freed) {
  // Oldest first; a buffer some track still holds stays (dropping it would free nothing).
  // use_count is exact here: new holders only come through get, under this mutex.
  for (auto at = recency_.end(); bytes_ > budgetBytes_ && at != recency_.begin();) {
    --at;
    auto it = items_.find(*at);
    if (it->second.pcmData.use_count() > 1) continue;
    at = std::next(at);  // erasing the entry erases its place in the list
    eraseLocked(it, freed);
  }
}

bool PcmCache::eraseIfHolding(const std::string& audioPath, const PcmData* pcmData) {
  std::vector<PcmBuffer> freed;  // freed after unlocking
  std::lock_guard lock(mu_);
  auto it = items_.find(audioPath);
  if (it == items_.end() || it->second.pcmData.get() != pcmData) return false;
  eraseLocked(it, freed);
  return true;
}

bool PcmCache::full() {
  std::lock_guard lock(mu_);
  return bytes_ + reservedBytes_ >= budgetBytes_;
}

size_t PcmCache::size() {
  std::lock_guard lock(mu_);
  return items_.size();
}

int64_t PcmCache::bytes() {
  std::lock_guard lock(mu_);
  return bytes_;
}

int64_t PcmCache::budgetBytes() {
  std::lock_guard lock(mu_);
  return budgetBytes_;
}

void PcmCache::setBudgetBytes(int64_t budgetBytes) {
  std::vector<PcmBuffer> freed;
  std::lock_guard lock(mu_);
  budgetBytes_ = budgetBytes;
  keepBudgetLocked(freed);
}

PcmCache& audioDecodeCache() {
  // Never destroyed: background decodes may still use it while the process exits.
  static PcmCache* cache = new PcmCache();
  return *cache;
}

namespace {

struct OpenedAudioFile {
  UniqueFd file;
  int64_t bytes = 0;
};

// Opens the file for decoding. Never blocks: a FIFO opens at once instead of waiting
// for a writer, and what was opened is checked before a byte is read, so the check and
// the read are one file.
Result<OpenedAudioFile> openAudioFile(const std::string& audioPath) {
  UniqueFd file(::open(audioPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) return Error{"open " + audioPath + ": " + errnoText(errno)};
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0) return Error{"stat " + audioPath + ": " + errnoText(errno)};
  // A folder opens fine but has nothing to read; say so instead of decoding "no audio".
  if (S_ISDIR(opened.st_mode)) return Error{"read " + audioPath + ": " + errnoText(EISDIR)};
  if (!S_ISREG(opened.st_mode)) return Error{"read " + audioPath + ": not a regular file"};
  if (opened.st_size > kMaxMp3FileBytes) {
    return Error{fmt::format("read {}: file too large (over {} MiB)", audioPath, kMaxMp3FileBytes >> 20)};
  }
  return OpenedAudioFile{std::move(file), static_cast<int64_t>(opened.st_size)};
}

Error noAudioError(const std::string& audioPath) { return Error{"decode " + audioPath + ": " + kNoMpegAudio}; }

// Decodes the whole stream of an open file into the output format before returning;
// with `admit`, only within the peak it grants (see decodeMp3).
Result<PcmBuffer> decodeWhole(int fd, const std::string& audioPath, const DecodeAdmission& admit = {}) {
  auto decoded = decodeMp3(fd, admit);
  if (!decoded) return decoded.error();

  trimPartialFrame(decoded->data);
  // An empty file, a picture or any other bytes named ".mp3": nothing to play is a
  // failure of the play, not a track that ends at once.
  if (decoded->data.empty()) return noAudioError(audioPath);
  if (decoded->rate == kOutputRate || decoded->rate < 1) {
    // Already in the output format (or of unknown rate, played as if it were): no copy.
    return PcmBuffer(PcmData::whole(std::move(decoded->data)));
  }
  auto resampled = resamplePCM16Stereo(decoded->data, decoded->rate, kOutputRate);
  decoded->data = {};  // release the source before the cache keeps the result
  return PcmBuffer(PcmData::whole(std::move(resampled)));
}

// The rest of a streaming decode, on a thread of its own. A failure takes the buffer
// out of the cache before its readers hear of it, so a later load decodes afresh.
void finishDecode(std::shared_ptr<StreamingMp3Decode> decode, const std::string& audioPath) {
  Status failure;
  try {
    failure = decode->run();
  } catch (const std::exception& e) {
    failure = Error{e.what()};
  }
  if (!failure) return;
  const std::shared_ptr<PcmData>& buffer = decode->buffer();
  audioDecodeCache().eraseIfHolding(audioPath, buffer.get());
  buffer->fail(Error{"decode " + audioPath + ": " + failure->message});
}

// Audio longer than the whole budget is not kept: once its track lets go, nothing
// would hold a hundred megabytes of a long song until the next load trims the cache,
// and a replay decodes it again as fast as it plays.
void keepForReplay(const std::string& audioPath, const FileStatus& status, const PcmBuffer& pcm) {
  PcmCache& cache = audioDecodeCache();
  if (static_cast<int64_t>(pcm->size()) <= cache.budgetBytes()) cache.put(audioPath, status, pcm);
}

Result<PcmBuffer> decodeForPlay(const std::string& audioPath, const FileStatus& status) {
  auto file = openAudioFile(audioPath);
  if (!file) return file.error();
  auto opened = StreamingMp3Decode::open(std::move(file->file), file->bytes);
  if (!opened) {
    if (opened.error().message == kNoMpegAudio) return noAudioError(audioPath);
    return opened.error();
  }
  if (!opened->decode) {
    // Not at the output rate (or of unknown length): decoded and resampled whole.
    if (::lseek(opened->file.get(), 0, SEEK_SET) != 0) return Error{"read " + audioPath + ": " + errnoText(errno)};
    auto pcm = decodeWhole(opened->file.get(), audioPath);
    if (pcm) keepForReplay(audioPath, status, *pcm);
    return pcm;
  }
  std::shared_ptr<StreamingMp3Decode> decode = std::move(opened->decode);
  PcmBuffer pcm = decode->buffer();
  // In the cache at once: a second play of the file shares the decode in progress.
  keepForReplay(audioPath, status, pcm);
  if (!pcm->finished()) {
    try {
      std::thread([decode, audioPath] { finishDecode(decode, audioPath); }).detach();
    } catch (const std::system_error&) {
      finishDecode(decode, audioPath);  // no thread to spare: decode here instead
    }
  }
  return pcm;
}

Result<PcmBuffer> loadPCMDataOnce(const std::string& audioPath) {
  // The status is read first and always: a missing file fails even when it is cached.
  auto status = statAudioFile(audioPath);
  if (!status) return status.error();
  if (auto cached = audioDecodeCache().get(audioPath, *status)) return cached;
  return decodeForPlay(audioPath, *status);
}

Status warmOnce(PcmCache& cache, const std::string& audioPath) {
  auto status = statAudioFile(audioPath);
  if (!status) return status.error();
  // Warming never churns: a full cache is left as it is, and what is there stays.
  if (cache.contains(audioPath, *status) || cache.full()) return std::nullopt;
  // The room is set aside before a frame is decoded; a file that cannot fit is not
  // decoded at all (a play of it decodes it then, beyond the budget like any play).
  std::optional<PcmCache::Reservation> room;
  auto file = openAudioFile(audioPath);
  if (!file) return file.error();
  auto pcm = decodeWhole(file->file.get(), audioPath, [&](int64_t peakBytes) {
    auto granted = cache.reserve(peakBytes);
    if (granted) room.emplace(std::move(*granted));
    return room.has_value();
  });
  if (!pcm) return pcm.error();
  if (room) cache.putReserved(audioPath, *status, *pcm, std::move(*room));
  return std::nullopt;
}

Error decodeException(const std::string& audioPath, const std::exception& e) {
  if (dynamic_cast<const std::bad_alloc*>(&e)) return Error{"decode " + audioPath + ": not enough memory to decode"};
  return Error{"decode " + audioPath + ": " + e.what()};
}

}  // namespace

Result<PcmBuffer> loadPCMData(const std::string& audioPath) {
  try {
    return loadPCMDataOnce(audioPath);
  } catch (const std::exception& e) {
    return decodeException(audioPath, e);
  }
}

Status warmPCMDataInto(PcmCache& cache, const std::string& audioPath) {
  try {
    return warmOnce(cache, audioPath);
  } catch (const std::exception& e) {
    return decodeException(audioPath, e);
  }
}

}  // namespace corvane
