#include "audio/pcm_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "audio/pcm_decoder.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/unique_fd.h"

#ifndef CORVANE_IS_DEBUG
#define CORVANE_IS_DEBUG 0
#endif

namespace corvane {

namespace {

constexpr bool isDebug = CORVANE_IS_DEBUG != 0;

}  // namespace

Result<FileStatus> statAudioFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error{"stat " + path + ": " + errnoText(errno)};
  return FileStatus{static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                    static_cast<int64_t>(st.st_size)};
}

PcmBuffer PcmCache::get(const std::string& audioPath, const FileStatus& status) {
  PcmBuffer stale;  // declared before the lock: a dropped buffer is freed after unlocking
  std::lock_guard lock(mu_);
  auto it = items_.find(audioPath);
  if (it == items_.end()) return nullptr;
  if (it->second.modTimeUnixNano == status.modTimeUnixNano && it->second.sizeBytes == status.sizeBytes) {
    return it->second.pcmData;
  }
  stale = std::move(it->second.pcmData);
  items_.erase(it);
  return nullptr;
}

void PcmCache::put(const std::string& audioPath, const FileStatus& status, PcmBuffer pcmData) {
  if (!pcmData || pcmData->empty()) return;
  PcmBuffer replaced;  // freed after unlocking
  std::lock_guard lock(mu_);
  CachedPcmData& entry = items_[audioPath];
  replaced = std::move(entry.pcmData);
  entry = CachedPcmData{status.modTimeUnixNano, status.sizeBytes, std::move(pcmData)};
}

size_t PcmCache::size() {
  std::lock_guard lock(mu_);
  return items_.size();
}

PcmCache& audioDecodeCache() {
  // Never destroyed: background decodes may still use it while the process exits.
  static PcmCache* cache = new PcmCache();
  return *cache;
}

Result<PcmBuffer> loadPCMData(const std::string& audioPath) {
  // The status is read first and always: a missing file fails even when it is cached.
  auto status = statAudioFile(audioPath);
  if (!status) return status.error();
  if (auto cached = audioDecodeCache().get(audioPath, *status)) return cached;

  UniqueFd file(::open(audioPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return Error{"open " + audioPath + ": " + errnoText(errno)};
  // A folder opens fine but has nothing to read; say so instead of decoding "no audio".
  struct stat opened {};
  if (::fstat(file.get(), &opened) == 0 && S_ISDIR(opened.st_mode)) {
    return Error{"read " + audioPath + ": " + errnoText(EISDIR)};
  }
  auto decoded = decodeMp3(file.get());
  if (!decoded) return decoded.error();

  trimPartialFrame(decoded->data);
  PcmBuffer pcm;
  if (decoded->rate == kOutputRate || decoded->rate < 1) {
    // Already in the output format (or of unknown rate, played as if it were): no copy.
    pcm = std::make_shared<const std::vector<uint8_t>>(std::move(decoded->data));
  } else {
    auto resampled = resamplePCM16Stereo(decoded->data, decoded->rate, kOutputRate);
    decoded->data = {};  // release the source before the cache keeps the result
    pcm = std::make_shared<const std::vector<uint8_t>>(std::move(resampled));
  }
  audioDecodeCache().put(audioPath, *status, pcm);
  return pcm;
}

void warmPCMData(const std::string& audioPath) {
  if (audioPath.find_first_not_of(" \t\n\r\f\v") == std::string::npos) return;
  std::thread([audioPath] {
    auto result = loadPCMData(audioPath);
    if (!result && isDebug) logf("Audio: Warm cache failed for {}: {}\n", audioPath, result.error().message);
  }).detach();
}

}  // namespace corvane
