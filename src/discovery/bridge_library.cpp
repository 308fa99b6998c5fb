#include "discovery/bridge_library.h"

#include "common/paths.h"

namespace corvane {

namespace {

// Older mods embed the library inside their own "brennix.lua"; these two lines are
// what every embedded copy contains.
constexpr std::string_view kLibraryDefinitionMarker = "_G.Corvane = (function()";
constexpr std::string_view kLibraryUpdateMarker = "UpdateManager.register(Corvane.update, 500)";

}  // namespace

BridgeLibrary detectBridgeLibrary(const std::string& modRoot) {
  const std::string staticFolder = joinPath({modRoot, "data_static"});
  if (pathExists(joinPath({staticFolder, "corvanelib.lua"}))) return {"corvanelib.lua", true};

  auto embedded = readFile(joinPath({staticFolder, "brennix.lua"}));
  if (embedded && embedded->find(kLibraryDefinitionMarker) != std::string::npos &&
      embedded->find(kLibraryUpdateMarker) != std::string::npos) {
    return {"brennix.lua", true};
  }
  return {};
}

}  // namespace corvane
