#pragma once
// Reading files that someone else controls (a mod, the player, a text editor) without
// letting them stall or flood us: only a regular file is read, opening never blocks
// (a FIFO would wait for a writer for ever), and at most a set number of bytes (a link
// to /dev/zero, or a huge sparse file, would otherwise be read without end).
#include <cstddef>
#include <string>

#include "common/error.h"
#include "common/unique_fd.h"

namespace corvane {

/// Why a file could not be read.
enum class FileReadProblem {
  None,
  Missing,  ///< no such file
  Refused,  ///< not a regular file (a FIFO, folder, device, or a link where none is allowed) or over the cap
  Failed,   ///< any other error
};

struct RegularFileRead {
  /// The most the file may hold; a larger one is refused, unread.
  size_t maxBytes = 0;
  /// Whether a symbolic link is read through (the file it names must then be regular).
  bool followLinks = true;
};

/// Opens `path` for reading when it is a regular file (see RegularFileRead::followLinks);
/// never blocks, never opens a device or a FIFO for reading. Errors name the path:
/// "<path> is not a regular file", "<path> is a symbolic link", "open <path>: <reason>".
Result<UniqueFd> openRegularFile(const std::string& path, bool followLinks, FileReadProblem* problem);

/// The whole content of the open regular file `fd` from its start, whatever its offset,
/// at most `maxBytes` ("<path> is larger than <maxBytes> bytes" beyond).
Result<std::string> readOpenRegularFile(int fd, const std::string& path, size_t maxBytes, FileReadProblem* problem);

/// Both of the above: the whole regular file `path` within `read.maxBytes`.
Result<std::string> readRegularFile(const std::string& path, const RegularFileRead& read,
                                    FileReadProblem* problem = nullptr);

}  // namespace corvane
