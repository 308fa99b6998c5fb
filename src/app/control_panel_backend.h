#pragma once
// What the control page and its API act on in the running daemon: the session manager,
// the audio manager and the quit request.
#include <vector>

#include "discovery/monitored_mod.h"
#include "ui/ui_backend.h"

namespace corvane {

/// The page's backend bound to `sessionAudio()`, `bridgeAudio()` and `requestShutdown()`;
/// its snapshots list `mods`.
ui::UiBackend controlPanelBackend(std::vector<MonitoredMod> mods);

}  // namespace corvane
