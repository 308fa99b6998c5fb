#pragma once
// Whether a mod folder carries the Corvane mod library, and under which file name.
#include <string>

namespace corvane {

struct BridgeLibrary {
  std::string fileName;  ///< "corvanelib.lua" or "brennix.lua"; only used in log lines
  bool found = false;
};

/// Looks in `modRoot`/data_static: "corvanelib.lua" counts when it exists at all;
/// otherwise "brennix.lua" counts when its text holds both of the library's markers.
BridgeLibrary detectBridgeLibrary(const std::string& modRoot);

}  // namespace corvane
