#pragma once
// Reading folders the way the mod scan needs them: only real sub-folders, in byte order.
#include <string>
#include <vector>

#include "common/error.h"

namespace corvane {

/// Names of the entries of `path` that are folders themselves (symbolic links are
/// skipped even when they point to folders), sorted in byte order. Fails with
/// "open <path>: <reason>" when the folder cannot be listed.
Result<std::vector<std::string>> listSubfolders(const std::string& path);

/// True only when stat() (following links) says the path does not exist (ENOENT);
/// any other failure, such as a permission error, is not "missing".
bool reportedMissing(const std::string& path);

}  // namespace corvane
