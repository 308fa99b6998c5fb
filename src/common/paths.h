#pragma once
// File-system helpers shared by every subsystem: the executable's folder, lexical
// path joining, the user's home, and whole-file reads and atomic replacement.
#include <string>
#include <string_view>
#include <initializer_list>
#include <sys/types.h>

#include "common/error.h"

namespace corvane {

/// Full path of the running program file, symbolic links resolved.
Result<std::string> executablePath();
/// Folder that holds the running program file.
Result<std::string> executableDir();

/// Lexical clean-up: duplicate separators and "." parts removed, ".." resolved
/// against the preceding part, trailing separator dropped; "" becomes ".".
std::string cleanPath(std::string_view path);
/// Joins the non-empty parts with "/" and cleans the result.
std::string joinPath(std::initializer_list<std::string_view> parts);

/// Home folder from the user database, else $HOME.
Result<std::string> homeDirectory();

/// True when stat() (following links) succeeds.
bool pathExists(const std::string& path);

/// Whole file as text. On failure `errnoOut` (when given) receives errno.
Result<std::string> readFile(const std::string& path, int* errnoOut = nullptr);

/// Whole content of the open file `fd`, from its start whatever its offset; `path`
/// names it in errors. On failure `errnoOut` (when given) receives errno.
Result<std::string> readOpenFile(int fd, const std::string& path, int* errnoOut = nullptr);

/// Creates or truncates `path` and writes `content` (mode applies on creation).
Status writeFile(const std::string& path, std::string_view content, mode_t mode = 0644);

/// Replaces `path` atomically: writes "<path>.tmp" (or `tmpPath`), fsyncs, renames over.
Status replaceFileAtomically(const std::string& path, std::string_view content, mode_t mode = 0644,
                             const std::string& tmpPath = {});

/// strerror-style text for an errno value.
std::string errnoText(int err);

}  // namespace corvane
