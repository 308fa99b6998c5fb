#pragma once
// The process-wide cache of decoded files: one entry per path text, valid while the
// file's modification time and size are unchanged, within a byte budget.
//
// The budget is kept by dropping the least recently used buffers that no track holds
// (a buffer is shared: while a track plays it, dropping it from the cache would free
// nothing). Held buffers count against the budget but never make the cache refuse a
// new entry: what a session plays always goes in. Warming is the other way round: a
// warmed entry goes in only where it fits without dropping anything, and its decode
// only starts once the room for everything it will hold (the decoded buffer and a
// resampled copy) is set aside, so warming never takes memory beyond the budget.
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "audio/pcm.h"

namespace corvane {

/// 32 MiB ≈ 3 minutes of audio in the output format (10.1 MiB a minute). A play no
/// longer needs its file in the cache to start at once (a file decodes while it plays,
/// ~100× faster than real time), so the cache only spares replays and seeks of what
/// played lately: the effects and short loops a mod repeats, and the last song or two.
/// A file that decodes to more than the whole budget is played but not kept.
inline constexpr int64_t kDefaultPcmCacheBudgetBytes = int64_t{32} * 1024 * 1024;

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
  int64_t bytes = 0;  // what the budget counts for it: its length when stored
  PcmBuffer pcmData;
  std::list<std::string>::iterator recency;  // its place in the use order
};

class PcmCache {
 public:
  explicit PcmCache(int64_t budgetBytes = kDefaultPcmCacheBudgetBytes) : budgetBytes_(budgetBytes) {}

  /// The entry for `audioPath` when it matches `status` (now the most recently used);
  /// a stale entry is removed.
  PcmBuffer get(const std::string& audioPath, const FileStatus& status);
  /// Stores or replaces the entry, then drops least recently used buffers that nobody
  /// else holds until the budget is kept (or only held ones are left). An empty buffer
  /// is not stored.
  void put(const std::string& audioPath, const FileStatus& status, PcmBuffer pcmData);
  /// Stores the entry only if it fits in the budget as it stands, dropping nothing;
  /// false when it did not fit (or is empty).
  bool putIfRoom(const std::string& audioPath, const FileStatus& status, PcmBuffer pcmData);
  /// Room of the budget set aside for a decode in progress, given back when destroyed.
  class Reservation {
   public:
    Reservation(Reservation&& other) noexcept;
    Reservation& operator=(Reservation&&) = delete;
    ~Reservation();
    int64_t bytes() const { return bytes_; }

   private:
    friend class PcmCache;
    Reservation(PcmCache* cache, int64_t bytes) : cache_(cache), bytes_(bytes) {}
    PcmCache* cache_;
    int64_t bytes_;
  };
  /// Sets `bytes` aside when they fit beside the buffers held and the room already set
  /// aside, dropping nothing; nullopt when they do not.
  std::optional<Reservation> reserve(int64_t bytes);
  /// `putIfRoom` in the room `reservation` set aside, which is given back here.
  bool putReserved(const std::string& audioPath, const FileStatus& status, PcmBuffer pcmData,
                   Reservation reservation);
  /// Bytes set aside for decodes in progress.
  int64_t reservedBytes();

  /// Removes the entry of `audioPath` if it is this very buffer (a decode that failed
  /// takes its own buffer out, never a newer one).
  bool eraseIfHolding(const std::string& audioPath, const PcmData* pcmData);

  /// A valid entry exists; unlike `get`, does not count as a use.
  bool contains(const std::string& audioPath, const FileStatus& status);
  /// The buffers held and the room set aside add up to at least the budget: warming has
  /// nothing to add.
  bool full();

  size_t size();
  /// Bytes of all buffers the cache holds, shared or not.
  int64_t bytes();
  int64_t budgetBytes();
  /// Changes the budget; a lower one drops unheld buffers at once.
  void setBudgetBytes(int64_t budgetBytes);

 private:
  void eraseLocked(std::map<std::string, CachedPcmData>::iterator it, std::vector<PcmBuffer>& freed);
  void keepBudgetLocked(std::vector<PcmBuffer>& freed);
  bool putIfRoomLocked(const std::string& audioPath, const FileStatus& status, PcmBuffer pcmData,
                       std::vector<PcmBuffer>& freed);

  std::mutex mu_;  // a leaf: nothing else is locked while it is held
  std::map<std::string, CachedPcmData> items_;
  std::list<std::string> recency_;  // most recently used first
  int64_t bytes_ = 0;
  int64_t reservedBytes_ = 0;
  int64_t budgetBytes_;
};

/// The one cache of the process (`audioDecodeCache`), created empty on first use.
PcmCache& audioDecodeCache();

/// Decodes `audioPath` into `cache` unless it is cached already or the cache is full;
/// the decode starts only when the room for all it will hold is free (the file's
/// length, read from its frame headers, tells), and the buffer goes in without
/// dropping another. A file that cannot fit is not decoded: that, and every other
/// failure, is returned (warming logs them only in debug builds).
Status warmPCMDataInto(PcmCache& cache, const std::string& audioPath);

}  // namespace corvane
