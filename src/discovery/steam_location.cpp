/*
 * Locates Steam under a home folder, expands its library list from libraryfolders.vdf, then finds
 * the game by reading each library's app manifest. The results feed each other in that order.
 */
#include "discovery/steam_location.h"

#include "common/paths.h"
#include "discovery/folder_listing.h"
#include "discovery/steam_text_file.h"

namespace corvane {

Result<SteamPaths> platformFindSteamPaths() {
  auto home = homeDirectory();
  if (!home) return home.error();
  return platformFindSteamPaths(*home);
}

Result<SteamPaths> platformFindSteamPaths(const std::string& home) {
  // The order matters: ~/.steam/steam is usually a link to one of the others, and
  // its text is what every later path is built from.
  const std::string candidates[] = {
      joinPath({home, ".steam", "steam"}),
      joinPath({home, ".local", "share", "Steam"}),
      joinPath({home, ".var", "app", "com.valvesoftware.Steam", "data", "Steam"}),
  };
  for (const auto& candidate : candidates) {
    // The install path also seeds the library list.
    if (pathExists(candidate)) return SteamPaths{candidate, {candidate}};
  }
  return Error{"could not find Steam install path in common Linux locations"};
}

std::vector<std::string> steamLibraryFolders(const SteamPaths& steam) {
  std::vector<std::string> libraries = steam.libraries;
  // A missing file never opens and yields no lines, so only steam.libraries is returned.
  SteamTextLines lines(joinPath({steam.installPath, "steamapps", "libraryfolders.vdf"}));
  std::string line;
  while (lines.next(line)) {
    auto value = quotedValueAfterKey(line, "path");
    if (!value) continue;
    // Steam writes Windows-style escapes even on Linux.
    std::string library = foldDoubledBackslashes(*value);
    // Only an exact string match with the install path is dropped.
    if (library == steam.installPath) continue;
    libraries.push_back(std::move(library));
  }
  return libraries;
}

std::string findGameInstallPath(const std::vector<std::string>& libraries) {
  const std::string manifestName = std::string("appmanifest_") + kGameAppId + ".acf";
  for (const auto& library : libraries) {
    SteamTextLines lines(joinPath({library, "steamapps", manifestName}));
    std::string line;
    while (lines.next(line)) {
      // The first installdir in the first library that has one wins, giving
      // library/steamapps/common/<installdir>.
      if (auto installDir = quotedValueAfterKey(line, "installdir")) {
        return joinPath({library, "steamapps", "common", *installDir});
      }
    }
  }
  return {};
}

std::string localModsFolder(const std::string& gamePath) {
  const std::string lowerCase = joinPath({gamePath, "mods"});
  const std::string upperCase = joinPath({gamePath, "Mods"});
  // The lower-case name wins unless it definitely does not exist and Mods does; when neither
  // exists, mods is returned.
  if (reportedMissing(lowerCase) && pathExists(upperCase)) return upperCase;
  return lowerCase;
}

}  // namespace corvane
