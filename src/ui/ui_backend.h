#pragma once
// What the control page acts on. The daemon binds these to the session manager, the
// audio manager and the quit request; tests bind them to fakes. Each may be called
// from any of the server's threads at any time.
#include <functional>
#include <string>

#include "common/error.h"

namespace corvane::ui {

struct UiBackend {
  /// The "/api/state" object as compact JSON text, keys in the page's order.
  std::function<std::string()> snapshotJson;
  std::function<Status()> configureHostMode;
  /// Fails with "a valid session code is required" when the code does not normalise.
  std::function<Status(const std::string& joinCode)> configureClientMode;
  /// "Fix Audio".
  std::function<Status()> resyncAudio;
  std::function<void(bool muted)> setMuted;
  std::function<void()> toggleMuted;
  /// Asks the process to shut down and returns at once.
  std::function<void()> requestShutdown;
};

}  // namespace corvane::ui
