#pragma once
// The functions of GTK 3, GObject and the AppIndicator library the tray calls, looked
// up once per process. Every call must come from the tray's one thread.
#include <cstdint>

#include "common/error.h"

namespace corvane::lib {

struct TrayLibrary {
  using Widget = void*;
  using Callback = void (*)(void* widget, void* data);

  // GTK 3
  int (*gtkInitCheck)(int* argc, char*** argv) = nullptr;
  void (*gtkMain)() = nullptr;
  void (*gtkMainQuit)() = nullptr;
  Widget (*gtkMenuNew)() = nullptr;
  Widget (*gtkMenuItemNewWithLabel)(const char* label) = nullptr;
  void (*gtkMenuShellAppend)(Widget menu, Widget item) = nullptr;
  void (*gtkWidgetShowAll)(Widget widget) = nullptr;
  // GLib and GIO
  struct GError {
    uint32_t domain;
    int code;
    char* message;
  };
  void* (*gBusGetSync)(int busType, void* cancellable, GError** error) = nullptr;
  void (*gErrorFree)(GError* error) = nullptr;
  // GObject
  unsigned long (*gSignalConnectData)(void* instance, const char* signal, Callback handler, void* data,
                                      void* destroyData, int flags) = nullptr;
  // AppIndicator
  void* (*appIndicatorNew)(const char* id, const char* iconName, int category) = nullptr;
  void (*appIndicatorSetStatus)(void* indicator, int status) = nullptr;
  void (*appIndicatorSetMenu)(void* indicator, Widget menu) = nullptr;
  // AppIndicator, optional: empty when the library lacks them
  void (*appIndicatorSetTitle)(void* indicator, const char* title) = nullptr;
  void (*appIndicatorSetIcon)(void* indicator, const char* iconName) = nullptr;
  void (*appIndicatorSetIconFull)(void* indicator, const char* iconName, const char* description) = nullptr;
  void (*appIndicatorSetIconThemePath)(void* indicator, const char* path) = nullptr;
};

/// Loads "libgtk-3.so.0", "libgio-2.0.so.0", "libglib-2.0.so.0", "libgobject-2.0.so.0" and the first AppIndicator library
/// that loads ("libayatana-appindicator3.so.1", "libappindicator3.so.1", then their
/// unversioned names) and resolves the functions, the first time; afterwards the
/// remembered result. A library without a required function counts as unavailable.
Result<const TrayLibrary*> loadTrayLibrary();

}  // namespace corvane::lib
