#pragma once
// An inotify instance and the watches on it, each owned by one object: a watch is
// removed when its owner goes, and a watch the kernel has already ended (its folder
// deleted, or moved away so that it no longer watches the path it was set on) says so
// instead of looking alive.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/unique_fd.h"

namespace corvane {

/// One change reported by the kernel.
struct InotifyEvent {
  int watch = -1;      ///< the watch descriptor it concerns; -1 for a queue overflow
  uint32_t mask = 0;   ///< IN_* bits
  std::string name;    ///< the file in the watched folder; empty for the folder itself

  /// The queue overflowed: changes were lost, every watch must be looked at again.
  bool overflowed() const;
  /// The watch no longer reports changes of the path it was set on: its folder was
  /// deleted, moved, unmounted, or the kernel removed the watch.
  bool endsWatch() const;
};

class InotifyWatch;

/// A non-blocking inotify instance (close-on-exec).
class Inotify {
 public:
  /// Fails when the kernel refuses a new instance (limits reached).
  static Result<Inotify> open();

  Inotify(Inotify&&) = default;
  Inotify& operator=(Inotify&&) = default;

  /// Watches the folder `path` for `mask` (IN_ONLYDIR is added). Watching the same
  /// folder twice through one instance gives the same descriptor: callers that may do
  /// so share one InotifyWatch.
  Result<InotifyWatch> watchFolder(const std::string& path, uint32_t mask);

  /// Waits up to `timeout` for changes (0: only looks, negative: no limit), or until
  /// one of `alsoWakeFds` is readable; true when changes are pending.
  bool waitForEvents(std::chrono::milliseconds timeout, std::span<const int> alsoWakeFds = {}) const;
  /// Every change pending now (none when there is nothing to read).
  std::vector<InotifyEvent> readEvents();

 private:
  explicit Inotify(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

/// One watch of a folder. Removed from its instance on destruction, unless the kernel
/// ended it first (`ended`), since its number may then name a later watch.
class InotifyWatch {
 public:
  InotifyWatch() = default;
  ~InotifyWatch();
  InotifyWatch(InotifyWatch&& other) noexcept;
  InotifyWatch& operator=(InotifyWatch&& other) noexcept;
  InotifyWatch(const InotifyWatch&) = delete;
  InotifyWatch& operator=(const InotifyWatch&) = delete;

  int descriptor() const { return watch_; }
  /// The folder watched: its device and inode when the watch was set.
  dev_t device() const { return device_; }
  ino_t inode() const { return inode_; }

  /// The kernel has removed the watch (IN_IGNORED): nothing is left to remove.
  void ended() { instanceFd_ = -1; }

 private:
  friend class Inotify;
  InotifyWatch(int instanceFd, int watch, dev_t device, ino_t inode)
      : instanceFd_(instanceFd), watch_(watch), device_(device), inode_(inode) {}
  void release() noexcept;

  int instanceFd_ = -1;  // the instance outlives its watches (it is never closed first)
  int watch_ = -1;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

}  // namespace corvane
