/*
 * Loads GTK 3, GIO, GLib, GObject and an AppIndicator library at run time and fills a TrayLibrary
 * table with pointers to their functions. load opens each library and resolves the required
 * symbols through required, which fails on any absent one. It resolves the optional symbols
 * through registerOptionalLibFunc, then keeps the libraries loaded. loadTrayLibrary runs load at
 * most once per process and hands every caller the same static table or the same remembered error.
 */
#include "lib/appindicator/tray_library.h"

#include <fmt/format.h>

#include <mutex>

#include "lib/appindicator/dl_library.h"

namespace corvane::lib {

namespace {

// Resolves `name` in `library` into `entry`. An absent symbol leaves `entry` untouched and gives
// an error naming both, e.g. "libgtk-3.so.0 lacks gtk_main".
template <typename Fn>
Status required(const DlLibrary& library, const char* libraryName, const char* name, Fn& entry) {
  void* address = library.symbol(name);
  if (!address) return Error{fmt::format("{} lacks {}", libraryName, name)};
  entry = reinterpret_cast<Fn>(address);
  return std::nullopt;
}

// Leaves `entry` empty when the library lacks `name`; never fails.
template <typename Fn>
void registerOptionalLibFunc(Fn& entry, const DlLibrary& library, const char* name) {
  entry = reinterpret_cast<Fn>(library.symbol(name));
}

Result<TrayLibrary> load() {
  auto gtk = DlLibrary::open("libgtk-3.so.0");
  if (!gtk) return gtk.error();
  auto gio = DlLibrary::open("libgio-2.0.so.0");
  if (!gio) return gio.error();
  auto glib = DlLibrary::open("libglib-2.0.so.0");
  if (!glib) return glib.error();
  auto gobject = DlLibrary::open("libgobject-2.0.so.0");
  if (!gobject) return gobject.error();
  // The candidates are tried in list order, and the first that opens is used.
  auto indicator = dlopenFirst({"libayatana-appindicator3.so.1", "libappindicator3.so.1",
                                "libayatana-appindicator3.so", "libappindicator3.so"});
  if (!indicator) return indicator.error();

  TrayLibrary f;
  const char* gtkName = "libgtk-3.so.0";
  const char* indicatorName = "the AppIndicator library";
  // Every element of the braced list is evaluated left to right before the loop starts, so all
  // lookups run and fill their fields; the loop then returns the first failure in list order.
  for (Status missing : {required(*gtk, gtkName, "gtk_init_check", f.gtkInitCheck),
                         required(*gtk, gtkName, "gtk_main", f.gtkMain),
                         required(*gtk, gtkName, "gtk_main_quit", f.gtkMainQuit),
                         required(*gtk, gtkName, "gtk_menu_new", f.gtkMenuNew),
                         required(*gtk, gtkName, "gtk_menu_item_new_with_label", f.gtkMenuItemNewWithLabel),
                         required(*gtk, gtkName, "gtk_menu_shell_append", f.gtkMenuShellAppend),
                         required(*gtk, gtkName, "gtk_widget_show_all", f.gtkWidgetShowAll),
                         required(*gio, "libgio-2.0.so.0", "g_bus_get_sync", f.gBusGetSync),
                         required(*glib, "libglib-2.0.so.0", "g_error_free", f.gErrorFree),
                         required(*gobject, "libgobject-2.0.so.0", "g_signal_connect_data", f.gSignalConnectData),
                         required(*indicator, indicatorName, "app_indicator_new", f.appIndicatorNew),
                         required(*indicator, indicatorName, "app_indicator_set_status", f.appIndicatorSetStatus),
                         required(*indicator, indicatorName, "app_indicator_set_menu", f.appIndicatorSetMenu)}) {
    if (missing) return *missing;
  }
  registerOptionalLibFunc(f.appIndicatorSetTitle, *indicator, "app_indicator_set_title");
  registerOptionalLibFunc(f.appIndicatorSetIcon, *indicator, "app_indicator_set_icon");
  registerOptionalLibFunc(f.appIndicatorSetIconFull, *indicator, "app_indicator_set_icon_full");
  registerOptionalLibFunc(f.appIndicatorSetIconThemePath, *indicator, "app_indicator_set_icon_theme_path");
  // The functions are in use from now on: the libraries stay for the life of the process.
  gtk->keepForever();
  gio->keepForever();
  glib->keepForever();
  gobject->keepForever();
  indicator->keepForever();
  return f;
}

}  // namespace

Result<const TrayLibrary*> loadTrayLibrary() {
  static std::once_flag linuxTrayOnce;
  static Status linuxTrayInitErr;
  static TrayLibrary functions;
  // std::call_once makes concurrent first callers wait until one load finishes. A failure is
  // stored, not retried, so every later call gets that same error.
  std::call_once(linuxTrayOnce, [] {
    auto loaded = load();
    if (loaded) {
      functions = *loaded;
    } else {
      linuxTrayInitErr = loaded.error();
    }
  });
  // A success fills the table and leaves the error empty.
  if (linuxTrayInitErr) return *linuxTrayInitErr;
  return &functions;
}

}  // namespace corvane::lib
