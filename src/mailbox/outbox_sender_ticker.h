#pragma once
// The 25 ms tick of the outbox senders. Each sender keeps its own thread, but one
// process-wide ticker thread drives them all: it wakes a sender on a tick only when
// that sender has something to do. A sender whose last pass found its outbox empty is
// idle, and the ticker looks at the outbox file's identity (inode, size, change
// times) each tick instead of waking the sender; any change, a missing file or the
// run flag going false wakes it on that tick. With many mods and nothing to send,
// that is one wake-up per tick for the process instead of one per mod.
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

namespace corvane {

/// What identifies one version of a file without reading it.
struct FileSignature {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  static std::optional<FileSignature> of(const std::string& path);
  /// Changed and modified at least `quietMillis` before now: a later write cannot
  /// share its timestamps even where the file system's clock is coarse.
  bool quietFor(long quietMillis) const;
  bool operator==(const FileSignature& other) const;
};

/// One sender's place at the ticker. Ticks are not queued beyond one: a tick that
/// falls due during a pass makes the next pass start at once.
class OutboxTick {
 public:
  OutboxTick(std::string outboxPath, const std::atomic<bool>& running);
  ~OutboxTick();
  OutboxTick(const OutboxTick&) = delete;
  OutboxTick& operator=(const OutboxTick&) = delete;

  /// Blocks until the next tick meant for this sender; false once `running` is false.
  bool wait();
  /// The pass found nothing to do in the outbox whose identity was `signature`:
  /// no ticks until that changes.
  void idleUntilChanged(const FileSignature& signature);
  /// Every tick again (work is pending, or the outbox changes under us).
  void busy();

 private:
  friend class OutboxTicker;
  /// Called by the ticker thread on each tick.
  void onTick();

  const std::string outboxPath_;
  const std::atomic<bool>& running_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool tickPending_ = false;
  std::optional<FileSignature> idleSignature_;
};

}  // namespace corvane
