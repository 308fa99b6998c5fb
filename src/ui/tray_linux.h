#pragma once
// The tray icon: an indicator "corvane" whose menu opens the control page or quits.
// GTK, GObject and AppIndicator are loaded at run time; without them, or without a
// display, one log line and the process runs on without a tray.
#include <functional>
#include <string>

namespace corvane::ui {

struct TrayIcon {
  std::string name;       ///< "icon" or the theme icon "applications-multimedia"
  std::string themePath;  ///< the folder holding "icon.png", else empty
};

/// "icon" from `directory` when it holds "icon.png", else the theme icon.
TrayIcon resolveLinuxTrayIcon(const std::string& directory);
/// The same for the running executable's folder.
TrayIcon resolveLinuxTrayIcon();

/// Runs the tray on the calling thread until its quit item is chosen, or returns at
/// once (after its log line) when the tray cannot be shown. "Open Corvane" opens the
/// page's current address; "Quit Corvane" calls `requestShutdown` and ends the loop.
/// One tray per process: every GTK call is made on this thread.
void runLinuxTray(std::function<void()> requestShutdown);

/// runLinuxTray on a thread of its own; returns at once. Nothing waits for that thread.
void startTray(std::function<void()> requestShutdown);

}  // namespace corvane::ui
