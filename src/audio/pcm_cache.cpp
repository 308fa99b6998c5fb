#include "audio/pcm_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "audio/pcm_decoder.h"
#include "common/debug_switch.h"
#include "common/log.h"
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

namespace {

Result<PcmBuffer> loadPCMDataOnce(const std::string& audioPath) {
  // The status is read first and always: a missing file fails even when it is cached.
  auto status = statAudioFile(audioPath);
  if (!status) return status.error();
  if (auto cached = audioDecodeCache().get(audioPath, *status)) return cached;

  // Never blocks: a FIFO opens at once instead of waiting for a writer, and what was
  // opened is checked before a byte is read, so the check and the read are one file.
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

}  // namespace

Result<PcmBuffer> loadPCMData(const std::string& audioPath) {
  try {
    return loadPCMDataOnce(audioPath);
  } catch (const std::bad_alloc&) {
    return Error{"decode " + audioPath + ": not enough memory to decode"};
  } catch (const std::exception& e) {
    return Error{"decode " + audioPath + ": " + e.what()};
  }
}

void warmPCMData(const std::string& audioPath) {
  if (audioPath.find_first_not_of(" \t\n\r\f\v") == std::string::npos) return;
  try {
    std::thread([audioPath] {
      // loadPCMData turns every failure into an error value; a warm-up reports none.
      auto result = loadPCMData(audioPath);
      if (!result && isDebug) logf("Audio: Warm cache failed for {}: {}\n", audioPath, result.error().message);
    }).detach();
  } catch (const std::system_error& e) {
    logf("Audio: Cannot start a background decode of {}: {}\n", audioPath, e.what());
  }
}

}  // namespace corvane
