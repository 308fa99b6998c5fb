/*
 * Turns folder listings into MonitoredMod records. A local mod counts when its folder carries the
 * library and has a dynamic data folder. A Workshop item counts when some library's content copy
 * carries the library and a Steam user's remote folder for it has data_dynamic. Failures are
 * logged or skipped, never thrown.
 */
#include "discovery/mod_scan.h"

#include <map>

#include "common/debug_switch.h"
#include "common/log.h"
#include "common/paths.h"
#include "discovery/folder_listing.h"
#include "discovery/steam_location.h"

namespace corvane {

namespace {

// A mod that is never uploaded keeps its data in the longer-named folder; the plain
// one wins whenever it might be there (only a definite "does not exist" moves on).
std::string localDynamicDataCandidate(const std::string& modRoot) {
  const std::string dynamicData = joinPath({modRoot, "data_dynamic"});
  // For example, with no data_dynamic, modRoot/data_dynamic_willNotBeUploadedToWorkshop is tried
  // instead; a permission error keeps the plain name.
  if (reportedMissing(dynamicData)) return joinPath({modRoot, "data_dynamic_willNotBeUploadedToWorkshop"});
  return dynamicData;
}

// Workshop item id -> content folder, for items that carry the library.
std::map<std::string, std::string> compatibleWorkshopContent(const std::vector<std::string>& libraries) {
  // The assignment below overwrites, so an id found in two libraries keeps the later library's
  // folder.
  std::map<std::string, std::string> contentById;
  for (const auto& library : libraries) {
    const std::string contentRoot = joinPath({library, "steamapps", "workshop", "content", kGameAppId});
    auto items = listSubfolders(contentRoot);
    // A library without content for the game adds nothing.
    if (!items) continue;
    for (const auto& id : *items) {
      const std::string contentFolder = joinPath({contentRoot, id});
      const BridgeLibrary bridge = detectBridgeLibrary(contentFolder);
      if (!bridge.found) continue;
      contentById[id] = contentFolder;
      if (isDebug) logf("[Debug] Found compatible workshop content: {} ({})\n", id, bridge.fileName);
    }
  }
  return contentById;
}

}  // namespace

std::vector<MonitoredMod> scanForLocalMods(const std::string& modsRootPath) {
  logLine("Scanning for local mods in: " + modsRootPath);
  auto entries = listSubfolders(modsRootPath);
  // A mods folder that cannot be listed yields no mods rather than an error.
  if (!entries) {
    logLine("Failed to read local mods directory: " + entries.error().message);
    return {};
  }

  std::vector<MonitoredMod> mods;
  for (const auto& name : *entries) {
    const std::string modRoot = joinPath({modsRootPath, name});
    const BridgeLibrary bridge = detectBridgeLibrary(modRoot);
    if (!bridge.found) continue;
    std::string dynamicData = localDynamicDataCandidate(modRoot);
    // The candidate must exist, or the mod is left out.
    if (!pathExists(dynamicData)) continue;
    logf("Found compatible local mod: {} ({})\n", name, bridge.fileName);
    mods.push_back({name, modRoot, std::move(dynamicData)});
  }
  return mods;
}

std::vector<MonitoredMod> scanForWorkshopMods(const std::string& steamInstallPath,
                                              const std::vector<std::string>& steamLibraryPaths) {
  logLine("Scanning for compatible Workshop mods...");
  // Built once up front, so each user's subscriptions become simple lookups.
  const auto contentById = compatibleWorkshopContent(steamLibraryPaths);

  const std::string userdata = joinPath({steamInstallPath, "userdata"});
  auto users = listSubfolders(userdata);
  // Without userdata no user can have remote data, so there are no Workshop mods.
  if (!users) {
    logLine("Failed to read Steam userdata folder: " + users.error().message);
    return {};
  }

  std::vector<MonitoredMod> mods;
  for (const auto& user : *users) {
    const std::string remoteMods = joinPath({userdata, user, kGameAppId, "remote", "Mods"});
    auto subscribed = listSubfolders(remoteMods);
    if (!subscribed) continue;
    for (const auto& id : *subscribed) {
      auto content = contentById.find(id);
      // Ids without a compatible downloaded copy are skipped.
      if (content == contentById.end()) continue;
      // The game creates this folder the first time the user runs the item.
      std::string dynamicData = joinPath({remoteMods, id, "data_dynamic"});
      if (!pathExists(dynamicData)) continue;
      logf("Found compatible workshop mod (ID: {} for User: {})\n", id, user);
      // The same item run by two users gives two records that share the content root but have
      // different dynamic folders.
      mods.push_back({id, content->second, std::move(dynamicData)});
    }
  }
  return mods;
}

}  // namespace corvane
