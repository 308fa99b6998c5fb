/*
 * Builds the control page's backend as a set of callbacks that forward to the process-wide session
 * manager, the audio manager and the quit request.
 */
#include "app/control_panel_backend.h"

#include <memory>

#include "app/exit_wait_linux.h"
#include "audio/audio_manager.h"
#include "sessions/audio_session_manager.h"

namespace corvane {

ui::UiBackend controlPanelBackend(std::vector<MonitoredMod> mods) {
  // The mod list is moved into one shared, read-only vector that the snapshot callback captures,
  // so every copy of the backend keeps it alive after this call returns.
  auto served = std::make_shared<const std::vector<MonitoredMod>>(std::move(mods));
  ui::UiBackend backend;
  backend.snapshotJson = [served] { return sessionAudio().uiSnapshot(*served).toJson(); };
  backend.configureHostMode = [] { return sessionAudio().configureHostMode(); };
  backend.configureClientMode = [](const std::string& joinCode) {
    return sessionAudio().configureClientMode(joinCode);
  };
  backend.resyncAudio = [] { return sessionAudio().resyncAudio(); };
  backend.setMuted = [](bool muted) { bridgeAudio().SetMuted(muted); };
  backend.toggleMuted = [] { bridgeAudio().ToggleMuted(); };
  backend.requestShutdown = [] { requestShutdown(); };
  return backend;
}

}  // namespace corvane
