// scripts/install-user in a temp HOME: the program in its own folder under the XDG
// data home, an autostart entry (or with --systemd a user service) that starts exactly
// that file, --uninstall removing both but keeping the player's token, log and
// settings, and --uninstall --purge removing everything.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "child_process.h"
#include "daemon_install.h"
#include "temp_dir.h"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

int runInstallUser(const std::string& home, std::vector<std::string> args) {
  ProcessOptions options;
  options.argv = {std::string(CORVANE_SOURCE_DIR) + "/scripts/install-user"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = {{"HOME", home}};
  // No user manager is reached: the service is written and enabled as files alone.
  options.unsetEnv = {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"};
  ChildProcess script(options);
  auto status = script.waitExit(60s);
  EXPECT_TRUE(status.has_value()) << script.output();
  if (status != 0) ADD_FAILURE() << script.output();
  return status.value_or(-1);
}

TEST(InstallUser, InstallsForTheUserAndStartsAtLoginThenUninstallsBoth) {
  TempDir root;
  const std::string home = root / "a home";  // a blank in the path, as some homes have
  fs::create_directories(home);
  const std::string installed = home + "/.local/share/corvane/corvane";
  const std::string autostart = home + "/.config/autostart/corvane.desktop";

  ASSERT_EQ(runInstallUser(home, {"--binary", builtProgram("corvane")}), 0);
  ASSERT_TRUE(fs::exists(installed));
  EXPECT_EQ(fs::file_size(installed), fs::file_size(builtProgram("corvane")));
  struct stat st {};
  ASSERT_EQ(::stat(installed.c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  const std::string entry = readText(autostart);
  EXPECT_NE(entry.find("[Desktop Entry]\nType=Application\nName=Corvane\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nExec=\"" + installed + "\"\n"), std::string::npos) << entry;

  // Installing again replaces the program in place.
  ASSERT_EQ(runInstallUser(home, {"--binary", builtProgram("corvane")}), 0);
  EXPECT_TRUE(fs::exists(installed));

  ASSERT_EQ(runInstallUser(home, {"--uninstall"}), 0);
  EXPECT_FALSE(fs::exists(installed));
  EXPECT_FALSE(fs::exists(home + "/.local/share/corvane"));
  EXPECT_FALSE(fs::exists(autostart));
}

TEST(InstallUser, SystemdUserServiceInsteadOfAutostartThenBackAgain) {
  TempDir root;
  const std::string home = root / "a home";
  fs::create_directories(home);
  const std::string installed = home + "/.local/share/corvane/corvane";
  const std::string autostart = home + "/.config/autostart/corvane.desktop";
  const std::string unit = home + "/.config/systemd/user/corvane.service";
  const std::string enabled = home + "/.config/systemd/user/default.target.wants/corvane.service";

  ASSERT_EQ(runInstallUser(home, {"--binary", builtProgram("corvane")}), 0);
  ASSERT_TRUE(fs::exists(autostart));
  ASSERT_EQ(runInstallUser(home, {"--systemd", "--binary", builtProgram("corvane")}), 0);
  EXPECT_TRUE(fs::exists(installed));
  EXPECT_FALSE(fs::exists(autostart)) << "one way of starting at login, not two";
  const std::string service = readText(unit);
  EXPECT_NE(service.find("\n[Service]\nExecStart=\"" + installed + "\"\nRestart=on-failure\n"), std::string::npos)
      << service;
  EXPECT_NE(service.find("\n[Install]\nWantedBy=default.target\n"), std::string::npos) << service;
  ASSERT_TRUE(fs::is_symlink(enabled));
  EXPECT_TRUE(fs::equivalent(enabled, unit));

  // Installing without --systemd goes back to the autostart entry.
  ASSERT_EQ(runInstallUser(home, {"--binary", builtProgram("corvane")}), 0);
  EXPECT_TRUE(fs::exists(autostart));
  EXPECT_FALSE(fs::exists(unit));
  EXPECT_FALSE(fs::is_symlink(enabled));

  ASSERT_EQ(runInstallUser(home, {"--systemd", "--binary", builtProgram("corvane")}), 0);
  ASSERT_EQ(runInstallUser(home, {"--uninstall"}), 0);
  EXPECT_FALSE(fs::exists(unit));
  EXPECT_FALSE(fs::is_symlink(enabled));
  EXPECT_FALSE(fs::exists(installed));
}

TEST(InstallUser, UninstallKeepsThePlayersTokenLogAndSettingsAndPurgeRemovesThem) {
  TempDir root;
  const std::string home = root / "home";
  fs::create_directories(home);
  const std::string folder = home + "/.local/share/corvane";
  const std::string autostart = home + "/.config/autostart/corvane.desktop";

  ASSERT_EQ(runInstallUser(home, {"--binary", builtProgram("corvane")}), 0);
  // What a run of Corvane leaves beside its executable.
  writeText(folder + "/.corvane.client", "0123456789abcdef");
  writeText(folder + "/corvane.log", "a run\n");
  writeText(folder + "/corvane_relay_url.txt", "http://127.0.0.1:1\n");
  writeText(folder + "/corvane_receive_cursor.json", "{}");

  ASSERT_EQ(runInstallUser(home, {"--uninstall"}), 0);
  EXPECT_FALSE(fs::exists(folder + "/corvane"));
  EXPECT_FALSE(fs::exists(folder + "/install"));
  EXPECT_FALSE(fs::exists(autostart));
  EXPECT_EQ(readText(folder + "/.corvane.client"), "0123456789abcdef");
  EXPECT_EQ(readText(folder + "/corvane.log"), "a run\n");
  EXPECT_EQ(readText(folder + "/corvane_relay_url.txt"), "http://127.0.0.1:1\n");
  EXPECT_TRUE(fs::exists(folder + "/corvane_receive_cursor.json"));

  // Installing again finds the same identity.
  ASSERT_EQ(runInstallUser(home, {"--binary", builtProgram("corvane")}), 0);
  EXPECT_TRUE(fs::exists(folder + "/corvane"));
  EXPECT_EQ(readText(folder + "/.corvane.client"), "0123456789abcdef");

  ASSERT_EQ(runInstallUser(home, {"--uninstall", "--purge"}), 0);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(fs::exists(autostart));
}

}  // namespace
}  // namespace corvane::testing
