#pragma once
// Where Steam, its library folders and the game live for the current user.
#include <string>
#include <vector>

#include "common/error.h"

namespace corvane {

/// Trailmakers' Steam application id.
inline constexpr const char* kGameAppId = "585420";

struct SteamPaths {
  std::string installPath;             ///< the first Steam folder candidate that exists
  std::vector<std::string> libraries;  ///< library folders, the install path always first
};

/// Steam under the home folder of the user the process runs as.
Result<SteamPaths> platformFindSteamPaths();
/// Steam under `home`: the first existing one of ~/.steam/steam, ~/.local/share/Steam
/// and the Flatpak folder. The library list holds just the install path.
Result<SteamPaths> platformFindSteamPaths(const std::string& home);

/// `steam.libraries` followed by every "path" named in the install's
/// "steamapps/libraryfolders.vdf", in file order, except one equal to the install path.
/// A missing or unreadable file adds nothing.
std::vector<std::string> steamLibraryFolders(const SteamPaths& steam);

/// The game's install folder from the first library whose "appmanifest_585420.acf"
/// names an "installdir", or empty. The folder itself is not checked.
std::string findGameInstallPath(const std::vector<std::string>& libraries);

/// The game's local mods folder: "mods", or "Mods" when only that one exists.
std::string localModsFolder(const std::string& gamePath);

}  // namespace corvane
