#include "ui/tray_linux.h"

#include <chrono>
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
constexpr int kBusTypeSession = 2;
constexpr auto kIndicatorSettle = std::chrono::milliseconds(500);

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

// Connects the session bus the indicator library will share; logs when there is none.
void connectSessionBus() {
  lib::TrayLibrary::GError* error = nullptr;
  if (tray->gBusGetSync(kBusTypeSession, nullptr, &error)) return;
  logf("Tray: No session bus for the tray icon: {}\n", error && error->message ? error->message : "unknown error");
  if (error) tray->gErrorFree(error);
}

void* makeIndicator(void* menu, const TrayIcon& icon) {
  void* indicator = tray->appIndicatorNew("corvane", icon.name.c_str(), kCategoryApplicationStatus);
  if (!indicator) return nullptr;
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
  return indicator;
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

  // The indicator library looks for the desktop's tray and connects to the session bus
  // in two asynchronous steps, each finished on a worker thread and handed to this
  // thread's loop, and asks the tray for its proxy on the second step's connection: on
  // a loaded machine the answer about the tray came first, and the icon never
  // registered. So the bus is connected beforehand, and both steps only hand over a
  // ready connection; the loop starts once both have had time to, and then runs both
  // in its first pass, before any answer from the bus.
  connectSessionBus();
  void* indicator = makeIndicator(menu, resolveLinuxTrayIcon());
  if (!indicator) {
    logLine("Tray: Failed to create Linux tray indicator.");
    return;
  }
  std::this_thread::sleep_for(kIndicatorSettle);
  tray->gtkMain();
}

void startTray(std::function<void()> requestShutdown) {
  std::thread([quit = std::move(requestShutdown)]() mutable {
    runGuarded("Tray: Linux tray", [&] { runLinuxTray(std::move(quit)); });
  }).detach();
}

}  // namespace corvane::ui
