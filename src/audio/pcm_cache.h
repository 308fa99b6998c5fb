#pragma once
// The process-wide cache of decoded files: one entry per path text, valid while the
// file's modification time and size are unchanged. No bound and no eviction.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "audio/pcm.h"

namespace corvane {

/// What the cache compares to tell whether a file changed since it was decoded.
struct FileStatus {
  int64_t modTimeUnixNano = 0;
  int64_t sizeBytes = 0;
};

/// File status of `path`, following symbolic links; the error reads "stat <path>: <reason>".
Result<FileStatus> statAudioFile(const std::string& path);

struct CachedPcmData {
  int64_t modTimeUnixNano = 0;
  int64_t sizeBytes = 0;
  PcmBuffer pcmData;
};

class PcmCache {
 public:
  /// The entry for `audioPath` when it matches `status`; a stale entry is removed.
  PcmBuffer get(const std::string& audioPath, const FileStatus& status);
  /// Stores or replaces the entry; an empty buffer is not stored.
  void put(const std::string& audioPath, const FileStatus& status, PcmBuffer pcmData);
  size_t size();

 private:
  std::mutex mu_;  // a leaf: nothing else is locked while it is held
  std::map<std::string, CachedPcmData> items_;
};

/// The one cache of the process (`audioDecodeCache`), created empty on first use.
PcmCache& audioDecodeCache();

}  // namespace corvane
