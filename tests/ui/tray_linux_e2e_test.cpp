// The real tray under Xvfb with a private session bus and a stand-in for the desktop's
// StatusNotifierWatcher: the indicator registers with its id, title, icon and two menu
// items; "Open Corvane" starts the browser launcher with the page address and "Quit
// Corvane" asks for the shutdown and ends the tray. Without a display or without the
// libraries, one log line and the tray's task ends.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "child_process.h"
#include "temp_dir.h"
#include "ui/tray_linux.h"
#include "wait.h"

namespace corvane::testing {
namespace {

// CORVANE_BINARY_DIR is a string literal that the compiler joins to the suffix. The first test
// copies this probe into its own folder, so the icon lookup sees a folder it controls.
const std::string kProbe = CORVANE_BINARY_DIR "/tests/ui/ui_tray_probe";
// The script's log is read by the fixture: a "watching" line when it is ready and "registered
// <sender> <path>" for each indicator, as the regex in startRegisteredProbe expects.
const std::string kWatcher = CORVANE_SOURCE_DIR "/tests/ui/fake_status_notifier_watcher.py";
// Only handed to the probe and then compared with what the launcher received, so no server is
// started at this address.
constexpr const char* kPageUrl = "http://127.0.0.1:45678";

// Bundles argv, extra environment entries and the names to remove into one ProcessOptions; the
// defaults add and remove nothing.
ProcessOptions processOptions(std::vector<std::string> argv, std::map<std::string, std::string> env = {},
                              std::vector<std::string> unsetEnv = {}) {
  ProcessOptions options;
  options.argv = std::move(argv);
  options.env = std::move(env);
  options.unsetEnv = std::move(unsetEnv);
  return options;
}

// A failed stat for any reason counts as "not there". The fixture uses this to see the X socket,
// the bus socket and the launcher's output file appear.
bool exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// Output of a short command run to its end.
std::string run(std::vector<std::string> argv, std::map<std::string, std::string> env) {
  // The exit status is not checked: callers search the output, and a command still running after
  // 20 s yields whatever it had printed by then.
  ChildProcess child(processOptions(std::move(argv), std::move(env)));
  child.waitExit(std::chrono::seconds(20));
  return child.output();
}

// Gives each test its own X server, session bus, watcher, HOME and PATH folder. Members are
// destroyed in reverse order of declaration: the watcher goes first, then the bus and then Xvfb,
// and the temporary folders go last.
class DesktopSession : public ::testing::Test {
 protected:
  void SetUp() override {
    // Starts at 90 plus the pid modulo 400 (pid 1234 gives 124), so parallel runs rarely try the
    // same number. A number whose lock file exists is skipped, and the loop has no upper bound.
    for (int n = 90 + ::getpid() % 400;; ++n) {
      if (exists("/tmp/.X" + std::to_string(n) + "-lock")) continue;
      display_ = ":" + std::to_string(n);
      break;
    }
    // A display of 640x480 at 24-bit depth is enough, since nothing is drawn or looked at.
    xvfb_ = std::make_unique<ChildProcess>(
        processOptions({"Xvfb", display_, "-nolisten", "tcp", "-screen", "0", "640x480x24"}));
    // substr(1) drops the colon, so ":124" gives "/tmp/.X11-unix/X124". Its appearance is taken to
    // mean Xvfb accepts clients.
    const std::string socket = "/tmp/.X11-unix/X" + display_.substr(1);
    ASSERT_TRUE(waitUntil([&] { return exists(socket); }, std::chrono::seconds(20))) << xvfb_->output();

    // The bus socket lives inside this test's HOME, so no other session can reach it and it goes
    // away with the folder.
    const std::string busPath = home / "bus";
    bus_ = std::make_unique<ChildProcess>(processOptions(
        {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + busPath}));
    ASSERT_TRUE(waitUntil([&] { return exists(busPath); }, std::chrono::seconds(20))) << bus_->output();
    // Every later child (watcher, probe, gdbus) gets this environment, so all of them meet on the
    // private bus and display. NO_AT_BRIDGE keeps GTK from looking for an accessibility bus. `bin`
    // comes first in PATH, so the fake xdg-open wins over a system one. When PATH is unset the
    // value ends in a bare ":".
    env_ = {{"DISPLAY", display_},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + busPath},
            {"NO_AT_BRIDGE", "1"},
            {"HOME", home.path()},
            {"XDG_RUNTIME_DIR", home.path()},
            {"PATH", bin.path() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "")}};
    // The wait for "watching" below makes sure the watcher is on the bus before any probe starts
    // and tries to register.
    watcher_ = std::make_unique<ChildProcess>(processOptions({"/usr/bin/python3", kWatcher}, env_));
    ASSERT_TRUE(waitUntil([&] { return watcher_->output().find("watching") != std::string::npos; },
                          std::chrono::seconds(20)))
        << watcher_->output();

    // The browser launcher records the address it was given.
    writeText(bin / "xdg-open", "#!/bin/sh\necho \"$@\" > " + (home / "opened.tmp") + "\n/bin/mv " +
                                    (home / "opened.tmp") + " " + (home / "opened") + "\n");
    ::chmod((bin / "xdg-open").c_str(), 0755);
  }

  // Returns the reply as gdbus prints it in GVariant text, which the tests search with plain finds
  // and regexes.
  std::string gdbus(const std::string& dest, const std::string& path, const std::string& method,
                    std::vector<std::string> args) {
    std::vector<std::string> argv = {"gdbus", "call", "--session", "--dest", dest, "--object-path", path,
                                     "--method", method};
    // "--" ends the options: a "-1" argument is a value, not an option.
  argv.push_back("--");
  // Everything after "--" is passed as a method argument, such as the "-1" recursion depth given
  // to GetLayout.
  argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, env_);
  }

  /// Starts the tray probe and waits until its indicator registers with the watcher;
  /// `watcherOutput` and `found` (sender, item path) describe the registration. On a
  /// loaded machine GDBus once handed the indicator no bus connection at all (a
  /// GLib-GIO-CRITICAL in the probe, no registration): such a probe is started once more.
  std::unique_ptr<ChildProcess> startRegisteredProbe(const std::vector<std::string>& argv, std::string& watcherOutput,
                                                     std::smatch& found) {
    // Group 1 is the registering sender's unique bus name and group 2 is the item's object path.
    const std::regex registered(R"(registered (\S+) (\S+))");
    // At most two probes are started. A retry happens only when the failed probe printed the
    // G_IS_DBUS_CONNECTION assertion; any other failure returns null at once.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto probe = std::make_unique<ChildProcess>(processOptions(argv, env_));
      if (waitUntil([&] {
            // The output is refreshed on each poll into the caller's string. `found` holds
            // iterators into that string, so the caller must keep watcherOutput alive and
            // unchanged while it reads the match.
            watcherOutput = watcher_->output();
            return std::regex_search(watcherOutput, found, registered);
          }, std::chrono::seconds(20))) {
        return probe;
      }
      // Printed so that a failed run shows what the probe said.
      std::printf("no registration on attempt %d:\n%s\n", attempt + 1, probe->output().c_str());
      if (probe->output().find("G_IS_DBUS_CONNECTION") == std::string::npos) return nullptr;
    }
    return nullptr;
  }

  TempDir home;
  TempDir bin;
  std::string display_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<ChildProcess> xvfb_;
  std::unique_ptr<ChildProcess> bus_;
  std::unique_ptr<ChildProcess> watcher_;
};

TEST_F(DesktopSession, TheIndicatorRegistersOpensThePageAndQuits) {
  // The probe runs from a folder that holds an "icon.png": the indicator shows it.
  TempDir install;
  // With icon.png beside the copied executable, the tray should show that file instead of the
  // theme icon.
  std::filesystem::copy_file(kProbe, install / "ui_tray_probe");
  // Only the file's presence matters, not its content.
  writeText(install / "icon.png", "not looked at by the test");
  std::smatch found;
  std::string watcherOutput;
  auto started = startRegisteredProbe({install / "ui_tray_probe", kPageUrl}, watcherOutput, found);
  ASSERT_TRUE(started);
  ChildProcess& probe = *started;
  // Copied out at once, because the match points into watcherOutput.
  const std::string sender = found[1];
  const std::string itemPath = found[2];

  const std::string properties =
      gdbus(sender, itemPath, "org.freedesktop.DBus.Properties.GetAll", {"org.kde.StatusNotifierItem"});
  EXPECT_NE(properties.find("'Id': <'corvane'>"), std::string::npos) << properties;
  EXPECT_NE(properties.find("'Title': <'Corvane'>"), std::string::npos) << properties;
  EXPECT_NE(properties.find("'Status': <'Active'>"), std::string::npos) << properties;
  // The name is the file name without ".png", and the theme path below is the folder that holds
  // it, as resolveLinuxTrayIcon returns in the TrayIcon test.
  EXPECT_NE(properties.find("'IconName': <'icon'>"), std::string::npos) << properties;
  EXPECT_NE(properties.find("'IconThemePath': <'" + install.path() + "'>"), std::string::npos) << properties;
  std::smatch menu;
  // Captures the menu's object path, which is needed for GetLayout and Event.
  ASSERT_TRUE(std::regex_search(properties, menu, std::regex(R"('Menu': <objectpath '([^']+)'>)"))) << properties;
  const std::string menuPath = menu[1];

  // GetLayout takes the parent id (0 for the root), a recursion depth (-1 for every level) and the
  // property names (an empty list for all of them).
  const std::string layout = gdbus(sender, menuPath, "com.canonical.dbusmenu.GetLayout", {"0", "-1", "[]"});
  std::smatch openItem;
  std::smatch quitItem;
  // Captures the numeric item id in front of the dict that holds this label; [^}]* keeps the match
  // inside a single item's properties.
  ASSERT_TRUE(std::regex_search(layout, openItem, std::regex(R"(\((\d+), \{[^}]*'label': <'Open Corvane'>)")))
      << layout;
  ASSERT_TRUE(std::regex_search(layout, quitItem, std::regex(R"(\((\d+), \{[^}]*'label': <'Quit Corvane'>)")))
      << layout;
  // "Open" must come before "Quit" in the menu.
  EXPECT_LT(layout.find("Open Corvane"), layout.find("Quit Corvane"));

  // dbusmenu's Event takes the item id, the event name, a variant payload and a timestamp.
  gdbus(sender, menuPath, "com.canonical.dbusmenu.Event", {openItem[1], "clicked", "<0>", "0"});
  // "opened" appears only through the script's rename after the echo has finished, so a
  // half-written file is never read.
  ASSERT_TRUE(waitUntil([&] { return exists(home / "opened"); }, std::chrono::seconds(20))) << probe.output();
  // echo ends the address with a newline.
  EXPECT_EQ(readText(home / "opened"), std::string(kPageUrl) + "\n");
  // Opening the page must not trigger the quit path.
  EXPECT_EQ(probe.output().find("quit requested"), std::string::npos);

  gdbus(sender, menuPath, "com.canonical.dbusmenu.Event", {quitItem[1], "clicked", "<0>", "0"});
  // A quit from the menu ends the probe with status 0.
  ASSERT_EQ(probe.waitExit(std::chrono::seconds(20)), 0) << probe.output();
  const std::string output = probe.output();
  ASSERT_NE(output.find("quit requested"), std::string::npos) << output;
  // The quit request must be logged before the tray's own end.
  EXPECT_LT(output.find("quit requested"), output.find("tray ended")) << output;
}

TEST_F(DesktopSession, OpenBeforeThePageIsUpLogsThatItIsNotReady) {
  std::smatch found;
  std::string watcherOutput;
  // kProbe runs from the build folder, so the icon expected below assumes no icon.png sits there.
  auto started = startRegisteredProbe({kProbe}, watcherOutput, found);  // no page address yet
  ASSERT_TRUE(started);
  ChildProcess& probe = *started;
  const std::string properties =
      gdbus(found[1], found[2], "org.freedesktop.DBus.Properties.GetAll", {"org.kde.StatusNotifierItem"});
  EXPECT_NE(properties.find("'IconName': <'applications-multimedia'>"), std::string::npos) << properties;
  std::smatch menu;
  ASSERT_TRUE(std::regex_search(properties, menu, std::regex(R"('Menu': <objectpath '([^']+)'>)")));
  const std::string layout = gdbus(found[1], menu[1], "com.canonical.dbusmenu.GetLayout", {"0", "-1", "[]"});
  std::smatch openItem;
  ASSERT_TRUE(std::regex_search(layout, openItem, std::regex(R"(\((\d+), \{[^}]*'label': <'Open Corvane'>)")));
  gdbus(found[1], menu[1], "com.canonical.dbusmenu.Event", {openItem[1], "clicked", "<0>", "0"});
  EXPECT_TRUE(waitUntil([&] {
    return probe.output().find("Tray: Failed to open UI: local UI URL is not ready") != std::string::npos;
  }, std::chrono::seconds(20))) << probe.output();
  // The launcher must never have run.
  EXPECT_FALSE(exists(home / "opened"));
}

TEST(TrayWithoutADesktop, NoDisplayLogsOneLineAndTheTrayEnds) {
  // With both display variables removed GTK finds no display. The probe still exits 0, because a
  // missing tray is logged and is not treated as a failure.
  ChildProcess probe(processOptions({kProbe, kPageUrl}, {}, {"DISPLAY", "WAYLAND_DISPLAY"}));
  ASSERT_EQ(probe.waitExit(std::chrono::seconds(30)), 0) << probe.output();
  EXPECT_NE(probe.output().find("Tray: GTK display is not available. Skipping Linux tray.\n"), std::string::npos)
      << probe.output();
  EXPECT_NE(probe.output().find("tray ended"), std::string::npos);
}

TEST(TrayWithoutADesktop, AMissingLibraryLogsOneLineAndTheTrayEnds) {
  // An empty file under the library's name is found first and cannot be loaded.
  TempDir libs;
  // LD_LIBRARY_PATH is searched before the default paths, so the loader tries this empty file, and
  // the log line names its path.
  writeText(libs / "libgtk-3.so.0", "");
  ChildProcess probe(processOptions({kProbe, kPageUrl}, {{"LD_LIBRARY_PATH", libs.path()}}));
  ASSERT_EQ(probe.waitExit(std::chrono::seconds(30)), 0) << probe.output();
  EXPECT_NE(probe.output().find("Tray: Linux tray unavailable: " + (libs / "libgtk-3.so.0")), std::string::npos)
      << probe.output();
}

TEST(TrayIcon, IconPngBesideTheExecutableElseTheThemeIcon) {
  TempDir dir;
  // An empty folder has no icon.png, so the result falls back to the theme name with an empty
  // theme path.
  auto none = ui::resolveLinuxTrayIcon(dir.path());
  EXPECT_EQ(none.name, "applications-multimedia");
  EXPECT_EQ(none.themePath, "");
  writeText(dir / "icon.png", "x");
  auto icon = ui::resolveLinuxTrayIcon(dir.path());
  EXPECT_EQ(icon.name, "icon");
  EXPECT_EQ(icon.themePath, dir.path());
}

}  // namespace
}  // namespace corvane::testing
