/*
 * Finds Steam, and when it is absent logs why and returns no mods; otherwise collects local mods
 * from the game's mods folder, then Workshop mods from every library. The two public overloads
 * differ only in where the home folder comes from.
 */
#include "discovery/auto_detect.h"

#include "common/debug_switch.h"
#include "common/log.h"
#include "discovery/mod_scan.h"
#include "discovery/steam_location.h"

namespace corvane {

namespace {

std::vector<MonitoredMod> modsUnderSteam(const Result<SteamPaths>& steam) {
  if (!steam) {
    logf("Could not find Steam: {}\n", steam.error().message);
    return {};
  }
  logf("Found Steam install at: {}", steam->installPath);

  const std::vector<std::string> libraries = steamLibraryFolders(*steam);
  if (isDebug) logf("[Debug] Found {} Steam Library folders.\n", libraries.size());

  std::vector<MonitoredMod> mods;
  const std::string gamePath = findGameInstallPath(libraries);
  // No game manifest was found, so local mods are skipped, but Workshop mods are still scanned
  // below.
  if (!gamePath.empty()) {
    mods = scanForLocalMods(localModsFolder(gamePath));
  } else {
    logLine("Could not find Trailmakers game install path. Skipping local mods.");
  }

  auto workshopMods = scanForWorkshopMods(steam->installPath, libraries);
  // Workshop records are moved onto the end, so local mods come first.
  mods.insert(mods.end(), std::make_move_iterator(workshopMods.begin()),
              std::make_move_iterator(workshopMods.end()));
  return mods;
}

}  // namespace

std::vector<MonitoredMod> autoDetectModPaths() {
  logLine("Auto-detecting Steam and Trailmakers paths...");
  return modsUnderSteam(platformFindSteamPaths());
}

std::vector<MonitoredMod> autoDetectModPaths(const std::string& home) {
  logLine("Auto-detecting Steam and Trailmakers paths...");
  return modsUnderSteam(platformFindSteamPaths(home));
}

}  // namespace corvane
