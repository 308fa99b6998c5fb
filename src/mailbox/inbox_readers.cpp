#include "mailbox/inbox_readers.h"

#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

#include "mailbox/mailbox_files.h"

namespace corvane {

namespace {

// An open only: reading, closing and our own writes and renames say nothing about a
// reader. A mod reads by opening the file anew each time (the rename that replaces it
// would leave a descriptor kept open on a file nobody writes any more), so IN_ACCESS
// would only add an event per read() call.
constexpr uint32_t kReaderEvents = IN_OPEN | IN_DELETE_SELF | IN_MOVE_SELF;

// The folders some watch covers, and this process's own opens of their inbox that
// inotify has yet to report. A leaf lock.
struct OwnOpens {
  std::mutex mu;
  std::map<std::string, int> watchers;  // folder → watches on it
  std::map<std::string, int> pending;   // folder → own opens not yet reported
};

OwnOpens& ownOpens() {
  static auto* opens = new OwnOpens;  // never destroyed: merges may run at exit
  return *opens;
}

void registerWatched(const std::string& folder) {
  std::lock_guard lock(ownOpens().mu);
  ++ownOpens().watchers[folder];
}

void unregisterWatched(const std::string& folder) {
  std::lock_guard lock(ownOpens().mu);
  auto found = ownOpens().watchers.find(folder);
  if (found == ownOpens().watchers.end() || --found->second > 0) return;
  ownOpens().watchers.erase(found);
  ownOpens().pending.erase(folder);
}

// True when an open reported for `folder` was one of ours (and counts it off).
bool takeOwnOpen(const std::string& folder) {
  std::lock_guard lock(ownOpens().mu);
  auto found = ownOpens().pending.find(folder);
  if (found == ownOpens().pending.end()) return false;
  if (--found->second <= 0) ownOpens().pending.erase(found);
  return true;
}

// Opens of ours may have been lost with the queue: better one reader too many than
// one missed.
void forgetOwnOpens(const std::string& folder) {
  std::lock_guard lock(ownOpens().mu);
  ownOpens().pending.erase(folder);
}

}  // namespace

void expectOwnInboxOpen(const std::string& folder) {
  std::lock_guard lock(ownOpens().mu);
  if (ownOpens().watchers.count(folder) != 0) ++ownOpens().pending[folder];
}

void ownInboxOpenNotMade(const std::string& folder) {
  std::lock_guard lock(ownOpens().mu);
  auto found = ownOpens().pending.find(folder);
  if (found != ownOpens().pending.end() && --found->second <= 0) ownOpens().pending.erase(found);
}

Result<InboxReaderWatch> InboxReaderWatch::open(const std::vector<std::string>& folders) {
  auto inotify = Inotify::open();
  if (!inotify) return inotify.error();
  InboxReaderWatch watch(std::move(*inotify));
  for (size_t mod = 0; mod < folders.size(); ++mod) {
    auto same = std::find_if(watch.folders_.begin(), watch.folders_.end(),
                             [&](const Folder& folder) { return folder.path == folders[mod]; });
    if (same == watch.folders_.end()) {
      watch.folders_.push_back(Folder{folders[mod], {}, {}, false});
      same = watch.folders_.end() - 1;
    }
    same->mods.push_back(mod);
    watch.folderOfMod_.push_back(static_cast<size_t>(same - watch.folders_.begin()));
  }
  for (Folder& folder : watch.folders_) watch.attach(folder);
  return watch;
}

InboxReaderWatch::InboxReaderWatch(InboxReaderWatch&&) noexcept = default;

InboxReaderWatch::~InboxReaderWatch() {
  for (Folder& folder : folders_) {
    if (folder.watched) unregisterWatched(folder.path);
  }
}

bool InboxReaderWatch::wait(std::chrono::milliseconds timeout, int alsoWakeFd) const {
  if (alsoWakeFd < 0) return inotify_.waitForEvents(timeout);
  return inotify_.waitForEvents(timeout, std::span<const int>(&alsoWakeFd, 1));
}

std::vector<size_t> InboxReaderWatch::takeOpened() {
  std::vector<bool> opened(folderOfMod_.size(), false);
  for (const InotifyEvent& event : inotify_.readEvents()) {
    if (event.overflowed()) {
      for (Folder& folder : folders_) {
        forgetOwnOpens(folder.path);
        for (size_t mod : folder.mods) opened[mod] = true;
      }
      continue;
    }
    auto folder = std::find_if(folders_.begin(), folders_.end(),
                               [&](const Folder& f) { return f.watched && f.watch.descriptor() == event.watch; });
    if (folder == folders_.end()) continue;
    if (event.endsWatch()) {
      detach(*folder, (event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_UNMOUNT)) != 0);
      continue;
    }
    if (!(event.mask & IN_OPEN) || event.name != kInboxFile || takeOwnOpen(folder->path)) continue;
    for (size_t mod : folder->mods) opened[mod] = true;
  }
  std::vector<size_t> mods;
  for (size_t mod = 0; mod < opened.size(); ++mod) {
    if (opened[mod]) mods.push_back(mod);
  }
  return mods;
}

bool InboxReaderWatch::watched(size_t index) const {
  return index < folderOfMod_.size() && folders_[folderOfMod_[index]].watched;
}

void InboxReaderWatch::refresh() {
  for (Folder& folder : folders_) {
    if (folder.watched) {
      struct stat st {};
      if (::stat(folder.path.c_str(), &st) == 0 && st.st_dev == folder.watch.device() &&
          st.st_ino == folder.watch.inode()) {
        continue;
      }
      detach(folder, false);
    }
    attach(folder);
  }
}

void InboxReaderWatch::attach(Folder& folder) {
  auto watch = inotify_.watchFolder(folder.path, kReaderEvents);
  if (!watch) {
    if (firstWatchFailure_.empty()) firstWatchFailure_ = watch.error().message;
    return;
  }
  folder.watch = std::move(*watch);
  folder.watched = true;
  registerWatched(folder.path);
}

void InboxReaderWatch::detach(Folder& folder, bool endedByKernel) {
  if (endedByKernel) folder.watch.ended();
  folder.watch = InotifyWatch();  // a watch still alive (on a moved folder) is removed here
  folder.watched = false;
  unregisterWatched(folder.path);
}

}  // namespace corvane
