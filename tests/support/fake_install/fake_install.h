#pragma once
// A fake Steam installation with Trailmakers, its local mods and Workshop items, built
// under a folder, together with the mod list discovery must find in it.
#include <string>
#include <vector>

#include "discovery/monitored_mod.h"

namespace corvane::testing {

struct FakeInstall {
  std::string home;                 ///< what HOME must be for the daemon
  std::string steamRoot;            ///< the Steam install path discovery must find
  std::string gameDir;              ///< <library>/steamapps/common/Trailmakers
  std::vector<MonitoredMod> mods;   ///< exactly what autoDetectModPaths must return, in order
};

enum class FakeLayout {
  /// Several libraries, local mods with every data-folder variant, Workshop items in
  /// two libraries, two Steam users: the whole discovery rule set at once.
  Full,
  /// Steam and the game with exactly three compatible local mods and no Workshop mods.
  ThreeLocalMods,
};

/// Builds the layout under `root` (created when missing). Every folder is 0755, every
/// data_static and dynamic data folder 0777, so a daemon under another uid can use it.
/// Aborts when the tree cannot be written.
FakeInstall makeFakeInstall(const std::string& root, FakeLayout layout = FakeLayout::Full);

/// Markers an embedded copy of the mod library carries inside "brennix.lua".
inline constexpr const char* kEmbeddedLibraryDefinition = "_G.Corvane = (function()";
inline constexpr const char* kEmbeddedLibraryUpdate = "UpdateManager.register(Corvane.update, 500)";

}  // namespace corvane::testing
