/*
 * Wraps one non-blocking inotify descriptor. watchFolder adds a folder watch and records the
 * folder's device and inode. waitForEvents polls for readiness, and readEvents drains every queued
 * record into InotifyEvent values. Each InotifyWatch removes its kernel watch when destroyed or
 * overwritten, unless ended() cleared its instance descriptor first.
 */
#include "lib/inotify/inotify.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "common/paths.h"

namespace corvane {

bool InotifyEvent::overflowed() const { return (mask & IN_Q_OVERFLOW) != 0; }

bool InotifyEvent::endsWatch() const {
  return (mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) != 0;
}

Result<Inotify> Inotify::open() {
  UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd) return Error{"inotify_init1: " + errnoText(errno)};
  return Inotify(std::move(fd));
}

Result<InotifyWatch> Inotify::watchFolder(const std::string& path, uint32_t mask) {
  const int watch = ::inotify_add_watch(fd_.get(), path.c_str(), mask | IN_ONLYDIR);
  if (watch < 0) return Error{"inotify_add_watch " + path + ": " + errnoText(errno)};
  // Which folder the watch is on: a path that names another folder later (deleted or
  // moved aside and made again) is told apart by this.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // errno is saved before inotify_rm_watch can change it; the watch is removed so that a failed
    // call leaves no descriptor behind.
    const int err = errno;
    ::inotify_rm_watch(fd_.get(), watch);
    return Error{"stat " + path + ": " + errnoText(err)};
  }
  return InotifyWatch(fd_.get(), watch, st.st_dev, st.st_ino);
}

bool Inotify::waitForEvents(std::chrono::milliseconds timeout, std::span<const int> alsoWakeFds) const {
  std::vector<pollfd> waits{{fd_.get(), POLLIN, 0}};
  for (int fd : alsoWakeFds) waits.push_back({fd, POLLIN, 0});
  int ready;
  do {
    // An interrupted poll is retried with the whole timeout again.
    ready = ::poll(waits.data(), waits.size(), static_cast<int>(timeout.count()));
  } while (ready < 0 && errno == EINTR);
  // Only the inotify descriptor in slot 0 counts: a wake descriptor that is readable on its own
  // returns false.
  return ready > 0 && (waits[0].revents & POLLIN);
}

std::vector<InotifyEvent> Inotify::readEvents() {
  std::vector<InotifyEvent> events;
  alignas(inotify_event) char buffer[16384];
  while (true) {
    // Keeps reading until the non-blocking descriptor has nothing left, so one call empties the
    // queue.
    const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return events;  // EAGAIN: nothing more
    for (ssize_t at = 0; at < n;) {
      inotify_event event;
      // Each record is a header followed by event.len bytes of null-padded name. memcpy avoids
      // reading the header at an unaligned offset, and at then advances past both parts.
      std::memcpy(&event, buffer + at, sizeof event);
      const char* name = buffer + at + sizeof event;
      at += static_cast<ssize_t>(sizeof event + event.len);
      events.push_back({event.wd, event.mask, event.len ? std::string(name) : std::string()});
    }
  }
}

InotifyWatch::~InotifyWatch() { release(); }

InotifyWatch::InotifyWatch(InotifyWatch&& other) noexcept
    : instanceFd_(std::exchange(other.instanceFd_, -1)),
      watch_(std::exchange(other.watch_, -1)),
      device_(other.device_),
      inode_(other.inode_) {}

InotifyWatch& InotifyWatch::operator=(InotifyWatch&& other) noexcept {
  if (this != &other) {
    release();
    instanceFd_ = std::exchange(other.instanceFd_, -1);
    watch_ = std::exchange(other.watch_, -1);
    device_ = other.device_;
    inode_ = other.inode_;
  }
  return *this;
}

void InotifyWatch::release() noexcept {
  // Skipped for a moved-from watch or an ended one, whose descriptors are -1.
  if (instanceFd_ >= 0 && watch_ >= 0) ::inotify_rm_watch(instanceFd_, watch_);
  instanceFd_ = -1;
  watch_ = -1;
}

}  // namespace corvane
