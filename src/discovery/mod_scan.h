#pragma once
// The scan for compatible mods: hand-installed ones in the game's mods folder, and
// Workshop items each Steam user on this machine has run.
#include <string>
#include <vector>

#include "discovery/bridge_library.h"
#include "discovery/monitored_mod.h"

namespace corvane {

/// Every sub-folder of `modsRootPath` (byte order) that carries the library and has a
/// dynamic data folder. Only reads and logs; an unreadable folder gives no mods.
std::vector<MonitoredMod> scanForLocalMods(const std::string& modsRootPath);

/// Workshop items that carry the library in some library's content folder (a later
/// library wins) and that a Steam user has a remote "data_dynamic" folder for; one
/// record per user, in user-folder order, then item order.
std::vector<MonitoredMod> scanForWorkshopMods(const std::string& steamInstallPath,
                                              const std::vector<std::string>& steamLibraryPaths);

}  // namespace corvane
