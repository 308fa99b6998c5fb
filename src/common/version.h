#pragma once
// The version the programs report (--version, the start-up log).
#include <string_view>

namespace corvane {

/// `git describe --tags --always --dirty` of the tree the program was built from, or
/// "unknown" when it was built outside a git checkout.
std::string_view corvaneVersion();

}  // namespace corvane
