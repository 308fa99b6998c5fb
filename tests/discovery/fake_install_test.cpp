// The fake install itself: reachable by the daemon's uid, and make-fake-install prints
// the same mods discovery finds.
#include "fake_install.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "daemon_install.h"
#include "discovery/auto_detect.h"
#include "temp_dir.h"

namespace corvane {
namespace {

using testing::FakeInstall;
using testing::FakeLayout;
using testing::TempDir;

// Only permission bits are kept, with the file type masked off. A failed stat is reported with its
// path and yields 0, because the struct is zero-initialised.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class FakeInstallLayouts : public ::testing::TestWithParam<FakeLayout> {};

TEST_P(FakeInstallLayouts, DataFoldersWritableByAnyUidAndEverythingElseReadable) {
  TempDir dir;
  const std::string root = dir / "root";
  // A umask of 077 strips group and other bits from anything created with default modes. The
  // checks below therefore pass only if the fixture sets modes explicitly.
  const mode_t oldMask = ::umask(077);  // the fixture must not depend on the caller's umask
  const FakeInstall install = testing::makeFakeInstall(root, GetParam());
  ::umask(oldMask);
  ASSERT_FALSE(install.mods.empty());
  for (const auto& mod : install.mods) {
    // Both data folders must be exactly 0777 so the daemon, under another uid, can write into
    // them.
    EXPECT_EQ(modeOf(mod.DynamicDataPath), 0777u) << mod.DynamicDataPath;
    EXPECT_EQ(modeOf(mod.ModRootPath + "/data_static"), 0777u) << mod.ModRootPath;
  }
  EXPECT_EQ(modeOf(root), 0755u);
  namespace fs = std::filesystem;
  // Every entry must be readable by all, and directories also searchable, since 0555 includes
  // execute. Symlinks are skipped because stat would follow them to their target.
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_symlink()) continue;
    const mode_t needed = entry.is_directory() ? 0555u : 0444u;
    EXPECT_EQ(modeOf(entry.path()) & needed, needed) << entry.path();
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, FakeInstallLayouts, ::testing::Values(FakeLayout::Full, FakeLayout::ThreeLocalMods));

// The program's output is compared with lines built from autoDetectModPaths on the same home.
// Order, fields and tab separators must therefore match discovery exactly.
TEST(MakeFakeInstallProgram, PrintsHomeAndTheModsDiscoveryFinds) {
  for (const char* layout : {"full", "three"}) {
    TempDir dir;
    testing::ProcessOptions options;
    options.argv = {testing::builtProgram("make-fake-install"), dir / "root", layout};
    testing::ChildProcess program(options);
    ASSERT_EQ(program.waitExit(std::chrono::seconds(30)), 0) << program.output();

    std::ostringstream expected;
    expected << "home=" << dir / "root/home" << "\n";
    for (const auto& mod : autoDetectModPaths(dir / "root/home")) {
      expected << "mod=" << mod.Name << "\t" << mod.ModRootPath << "\t" << mod.DynamicDataPath << "\n";
    }
    EXPECT_EQ(program.output(), expected.str()) << layout;
  }
}

TEST(MakeFakeInstallProgram, RejectsAnUnknownLayout) {
  TempDir dir;
  testing::ProcessOptions options;
  options.argv = {testing::builtProgram("make-fake-install"), dir / "root", "half"};
  testing::ChildProcess program(options);
  // An unknown layout must exit with status 2 and print the usage text.
  EXPECT_EQ(program.waitExit(std::chrono::seconds(30)), 2);
  EXPECT_NE(program.output().find("usage: make-fake-install <root> [full|three]"), std::string::npos);
}

}  // namespace
}  // namespace corvane
