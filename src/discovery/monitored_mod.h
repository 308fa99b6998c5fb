#pragma once
#include <string>

namespace corvane {

/// One served mod; the list is made once at start-up and never changes.
struct MonitoredMod {
  std::string Name;             ///< local folder name, or the Workshop item id
  std::string ModRootPath;      ///< where "data_static" lives
  std::string DynamicDataPath;  ///< the mod's writable folder: mailbox files live here

  bool operator==(const MonitoredMod&) const = default;
};

}  // namespace corvane
