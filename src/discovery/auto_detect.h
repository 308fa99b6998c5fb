#pragma once
// The one entry point of mod discovery: every compatible mod the process will serve.
#include <string>
#include <vector>

#include "discovery/monitored_mod.h"

namespace corvane {

/// Finds Steam under the current user's home folder, the game and every compatible
/// local and Workshop mod (local first). Empty when Steam or every mod is missing;
/// never fails otherwise, and logs what it found.
std::vector<MonitoredMod> autoDetectModPaths();

/// The same with an explicit home folder.
std::vector<MonitoredMod> autoDetectModPaths(const std::string& home);

}  // namespace corvane
