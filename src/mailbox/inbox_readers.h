#pragma once
// Which mods read their inbox. A mod reads "inbox.json" by opening it and reading it
// whole; inotify reports each open of a file in a watched folder, with its name, so a
// watch on every mod's data folder tells when a reader last came, without polling and
// without touching the file.
//
// Corvane itself never opens "inbox.json" to merge (it remembers what it wrote and
// looks only at the file's stat identity); its writes go to "inbox.json.tmp" and are
// renamed in, and it opens "inbox.state.json" by that name, so none of them looks like
// a reader. The one open of its own, re-reading an inbox that someone else changed, is
// announced beforehand and not counted.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "common/error.h"
#include "lib/inotify/inotify.h"

namespace corvane {

/// Announces that this process is about to open `folder`'s "inbox.json" for reading:
/// the open that follows is not taken for a reader's. Only counted while the folder is
/// watched. Thread-safe.
void expectOwnInboxOpen(const std::string& folder);
/// The announced open was not made (the file went away meanwhile). Thread-safe.
void ownInboxOpenNotMade(const std::string& folder);

/// Watches the data folders of a list of mods for readers of their inbox. Used by one
/// thread.
class InboxReaderWatch {
 public:
  /// Watches the folder of every mod (`folders[i]` for mod i). Fails only when no
  /// inotify instance can be made; a folder that cannot be watched (missing, or the
  /// watch limit reached) is not `watched` and is tried again by `refresh`, and the
  /// first such failure is in `firstWatchFailure`.
  static Result<InboxReaderWatch> open(const std::vector<std::string>& folders);

  InboxReaderWatch(InboxReaderWatch&&) noexcept;
  InboxReaderWatch& operator=(InboxReaderWatch&&) = delete;
  ~InboxReaderWatch();

  /// Waits up to `timeout` for news (negative: no limit), or until `alsoWakeFd` (unless
  /// -1) is readable; true when some may be pending.
  bool wait(std::chrono::milliseconds timeout, int alsoWakeFd = -1) const;
  /// The mods whose inbox someone else opened since the last call, each once, in list
  /// order. After a lost queue (overflow) every mod is taken as opened.
  std::vector<size_t> takeOpened();
  /// Whether mod `index`'s folder is watched now; an unwatched one can tell nothing.
  bool watched(size_t index) const;
  /// Watches again every folder whose watch ended or that its path no longer names
  /// (deleted, or moved aside and made again).
  void refresh();

  const std::string& firstWatchFailure() const { return firstWatchFailure_; }

 private:
  struct Folder {
    std::string path;
    std::vector<size_t> mods;
    InotifyWatch watch;
    bool watched = false;
  };

  explicit InboxReaderWatch(Inotify inotify) : inotify_(std::move(inotify)) {}
  void attach(Folder& folder);
  void detach(Folder& folder, bool endedByKernel);

  Inotify inotify_;
  std::vector<Folder> folders_;
  std::vector<size_t> folderOfMod_;
  std::string firstWatchFailure_;
};

}  // namespace corvane
