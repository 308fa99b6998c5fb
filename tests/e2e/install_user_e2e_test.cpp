// scripts/install-user in a temp HOME: the program in its own folder under the XDG
// data home, an autostart entry that starts exactly that file, and --uninstall
// removing both.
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
  options.unsetEnv = {"XDG_DATA_HOME", "XDG_CONFIG_HOME"};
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

}  // namespace
}  // namespace corvane::testing
