#include "ui/tray_linux.h"

#include <thread>

#include "common/log.h"
#include "common/paths.h"
#include "common/thread_entry.h"
#include "lib/appindicator/tray_library.h"
#include "ui/tray_common.h"

namespace corvane::ui {

namespace {

constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

// The tray's state, touched only on its own thread (the handlers run inside gtk_main).
const lib::TrayLibrary* tray = nullptr;
std::function<void()> trayQuitRequest;

void linuxTrayOpenCallback(void*, void*) {
  if (auto err = openCurrentUI()) logf("Tray: Failed to open UI: {}\n", err->message);
}

void linuxTrayQuitCallback(void*, void*) {
  if (trayQuitRequest) trayQuitRequest();
  tray->gtkMainQuit();
}

}  // namespace

TrayIcon resolveLinuxTrayIcon(const std::string& directory) {
  if (!directory.empty() && pathExists(joinPath({directory, "icon.png"}))) return {"icon", directory};
  return {"applications-multimedia", ""};
}

TrayIcon resolveLinuxTrayIcon() {
  auto directory = executableDir();
  return resolveLinuxTrayIcon(directory ? *directory : std::string());
}

void runLinuxTray(std::function<void()> requestShutdown) {
  auto loaded = lib::loadTrayLibrary();
  if (!loaded) {
    logf("Tray: Linux tray unavailable: {}\n", loaded.error().message);
    return;
  }
  tray = *loaded;
  trayQuitRequest = std::move(requestShutdown);
  if (!tray->gtkInitCheck(nullptr, nullptr)) {
    logLine("Tray: GTK display is not available. Skipping Linux tray.");
    return;
  }
  void* menu = tray->gtkMenuNew();
  if (!menu) {
    logLine("Tray: Failed to create Linux tray menu.");
    return;
  }
  void* openItem = tray->gtkMenuItemNewWithLabel("Open Corvane");
  void* quitItem = tray->gtkMenuItemNewWithLabel("Quit Corvane");
  if (!openItem || !quitItem) {
    logLine("Tray: Failed to create Linux tray menu items.");
    return;
  }
  tray->gSignalConnectData(openItem, "activate", linuxTrayOpenCallback, nullptr, nullptr, 0);
  tray->gSignalConnectData(quitItem, "activate", linuxTrayQuitCallback, nullptr, nullptr, 0);
  tray->gtkMenuShellAppend(menu, openItem);
  tray->gtkMenuShellAppend(menu, quitItem);
  tray->gtkWidgetShowAll(menu);

  const TrayIcon icon = resolveLinuxTrayIcon();
  void* indicator = tray->appIndicatorNew("corvane", icon.name.c_str(), kCategoryApplicationStatus);
  if (!indicator) {
    logLine("Tray: Failed to create Linux tray indicator.");
    return;
  }
  if (!icon.themePath.empty() && tray->appIndicatorSetIconThemePath) {
    tray->appIndicatorSetIconThemePath(indicator, icon.themePath.c_str());
  }
  if (tray->appIndicatorSetTitle) tray->appIndicatorSetTitle(indicator, "Corvane");
  if (tray->appIndicatorSetIconFull) {
    tray->appIndicatorSetIconFull(indicator, icon.name.c_str(), "Corvane");
  } else if (tray->appIndicatorSetIcon) {
    tray->appIndicatorSetIcon(indicator, icon.name.c_str());
  }
  tray->appIndicatorSetMenu(indicator, menu);
  tray->appIndicatorSetStatus(indicator, kStatusActive);
  tray->gtkMain();
}

void startTray(std::function<void()> requestShutdown) {
  std::thread([quit = std::move(requestShutdown)]() mutable {
    runGuarded("Tray: Linux tray", [&] { runLinuxTray(std::move(quit)); });
  }).detach();
}

}  // namespace corvane::ui
