// The whole discovery over fake Steam installs: which mods, in which order, and what
// is logged on the way.
#include "discovery/auto_detect.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/paths.h"
#include "fake_install.h"
#include "fake_tree.h"
#include "log_capture.h"
#include "temp_dir.h"

namespace corvane {
namespace {

using testing::FakeInstall;
using testing::FakeLayout;
using testing::FakeTree;
using testing::LogCapture;
using testing::TempDir;
using Messages = std::vector<std::string>;

// The expected log lists local mods in byte order of their names, so "Zulu" precedes "zeta".
// Either marker file, corvanelib.lua or brennix.lua, makes a mod compatible. Workshop mods are
// grouped by user, and ID 1001 appears once for each user who has it.
TEST(AutoDetectModPaths, FullLayoutGivesExactlyTheExpectedMods) {
  TempDir dir;
  const FakeInstall install = testing::makeFakeInstall(dir.path(), FakeLayout::Full);
  LogCapture log;
  EXPECT_EQ(autoDetectModPaths(install.home), install.mods);

  const std::string mods = install.gameDir + "/mods";
  EXPECT_EQ(log.messages(), (Messages{
                                "Auto-detecting Steam and Trailmakers paths...",
                                "Found Steam install at: " + install.steamRoot,
                                "Scanning for local mods in: " + mods,
                                "Found compatible local mod: Alpha (corvanelib.lua)",
                                "Found compatible local mod: Bravo (brennix.lua)",
                                "Found compatible local mod: Delta (corvanelib.lua)",
                                "Found compatible local mod: Zulu (corvanelib.lua)",
                                "Found compatible local mod: zeta (corvanelib.lua)",
                                "Scanning for compatible Workshop mods...",
                                "Found compatible workshop mod (ID: 1001 for User: 11111)",
                                "Found compatible workshop mod (ID: 1002 for User: 11111)",
                                "Found compatible workshop mod (ID: 1003 for User: 11111)",
                                "Found compatible workshop mod (ID: 1004 for User: 11111)",
                                "Found compatible workshop mod (ID: 1001 for User: 22222)",
                            }));
}

// The last message is the Workshop scan header with nothing after it, so this layout yields no
// Workshop mods and all three results are local.
TEST(AutoDetectModPaths, ThreeLocalModsLayoutGivesItsThreeMods) {
  TempDir dir;
  const FakeInstall install = testing::makeFakeInstall(dir.path(), FakeLayout::ThreeLocalMods);
  ASSERT_EQ(install.mods.size(), 3u);
  LogCapture log;
  EXPECT_EQ(autoDetectModPaths(install.home), install.mods);
  const auto messages = log.messages();
  EXPECT_EQ(messages.back(), "Scanning for compatible Workshop mods...");
}

// An empty folder as home holds no Steam candidate, so discovery stops after the Steam failure
// without logging any scan line.
TEST(AutoDetectModPaths, NoSteamLogsAndGivesNothing) {
  TempDir dir;
  LogCapture log;
  EXPECT_TRUE(autoDetectModPaths(dir.path()).empty());
  EXPECT_EQ(log.messages(),
            (Messages{"Auto-detecting Steam and Trailmakers paths...",
                      "Could not find Steam: could not find Steam install path in common Linux locations"}));
}

// A small install built per test: Steam at the given candidate, one Workshop item run
// by one user, and the game wherever the test puts its manifest.
class SmallInstall : public ::testing::Test {
 protected:
  // One Workshop item, 42, has its marker in the content folder and its data_dynamic under
  // userdata for user 7. No manifest is written here, so the game is only found when a test calls
  // manifest.
  void SetUp() override {
    tree.file(steam + "/steamapps/workshop/content/585420/42/data_static/corvanelib.lua", "");
    tree.folder(steam + "/userdata/7/585420/remote/Mods/42/data_dynamic");
  }
  // A local mod counts as compatible once it has the static marker file and a data_dynamic folder,
  // and both are created here.
  void localMod(const std::string& modsFolder, const std::string& name) {
    tree.file(modsFolder + "/" + name + "/data_static/corvanelib.lua", "");
    tree.folder(modsFolder + "/" + name + "/data_dynamic");
  }
  // The expected local record is, in order: the folder name, the mod folder, and its data_dynamic
  // folder.
  MonitoredMod localRecord(const std::string& modsFolder, const std::string& name) const {
    return {name, modsFolder + "/" + name, modsFolder + "/" + name + "/data_dynamic"};
  }
  // For a Workshop item the name is its ID and the root is in the content folder, but the dynamic
  // data lives under the user's userdata tree rather than in the content folder.
  MonitoredMod workshopRecord() const {
    return {"42", steam + "/steamapps/workshop/content/585420/42",
            steam + "/userdata/7/585420/remote/Mods/42/data_dynamic"};
  }
  // Only the installdir key is written, in ACF's quoted, tab-separated form. The game is then
  // expected at <library>/steamapps/common/<installDir>.
  void manifest(const std::string& library, const std::string& installDir) {
    tree.file(library + "/steamapps/appmanifest_585420.acf", "\t\"installdir\"\t\t\"" + installDir + "\"\n");
  }

  TempDir dir;
  FakeTree tree;
  // These initialisers run in declaration order: home needs dir and steam needs home, so
  // reordering the members would read them before they are built.
  std::string home = dir / "home";
  std::string steam = home + "/.local/share/Steam";
};

// With no manifest, local mods are skipped with a log line, but the Workshop scan still runs.
TEST_F(SmallInstall, WithoutTheGameOnlyWorkshopModsAreServed) {
  LogCapture log;
  EXPECT_EQ(autoDetectModPaths(home), std::vector<MonitoredMod>{workshopRecord()});
  EXPECT_EQ(log.messages(), (Messages{"Auto-detecting Steam and Trailmakers paths...",
                                      "Found Steam install at: " + steam,
                                      "Could not find Trailmakers game install path. Skipping local mods.",
                                      "Scanning for compatible Workshop mods...",
                                      "Found compatible workshop mod (ID: 42 for User: 7)"}));
}

// The game folder exists but has no mods folder. The failed listing, with its system error text,
// is the fourth message, right after the three leading lines, and the Workshop result is still
// returned.
TEST_F(SmallInstall, GameWithoutModsFolderLogsTheFailedListing) {
  manifest(steam, "Trailmakers");
  tree.folder(steam + "/steamapps/common/Trailmakers");
  LogCapture log;
  EXPECT_EQ(autoDetectModPaths(home), std::vector<MonitoredMod>{workshopRecord()});
  const std::string mods = steam + "/steamapps/common/Trailmakers/mods";
  EXPECT_EQ(log.messages()[3], "Failed to read local mods directory: open " + mods + ": No such file or directory");
}

// Only a capitalised "Mods" folder exists, and discovery falls back to it.
TEST_F(SmallInstall, UpperCaseModsFolderIsUsedWhenAlone) {
  manifest(steam, "Trailmakers");
  const std::string mods = steam + "/steamapps/common/Trailmakers/Mods";
  localMod(mods, "Radio");
  EXPECT_EQ(autoDetectModPaths(home), (std::vector<MonitoredMod>{localRecord(mods, "Radio"), workshopRecord()}));
}

// A local folder named like Workshop item 42 does not displace it: both records are kept, local
// first.
TEST_F(SmallInstall, LocalModsComeFirstAndMayShareAWorkshopId) {
  manifest(steam, "Trailmakers");
  const std::string mods = steam + "/steamapps/common/Trailmakers/mods";
  localMod(mods, "42");
  EXPECT_EQ(autoDetectModPaths(home), (std::vector<MonitoredMod>{localRecord(mods, "42"), workshopRecord()}));
}

// Both the listed library and the Steam root have a manifest. FromInstall coming first shows the
// install's own steamapps is searched before libraryfolders.vdf entries.
TEST_F(SmallInstall, InstallPathIsSearchedBeforeListedLibraries) {
  const std::string library = dir / "library";
  tree.file(steam + "/steamapps/libraryfolders.vdf", "\"path\"\t\"" + library + "\"\n");
  manifest(library, "Listed");
  localMod(library + "/steamapps/common/Listed/mods", "FromLibrary");
  manifest(steam, "Own");
  localMod(steam + "/steamapps/common/Own/mods", "FromInstall");
  const auto found = autoDetectModPaths(home);
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found[0].Name, "FromInstall");
}

TEST_F(SmallInstall, LinkedFirstCandidateListingTheSecondSearchesItTwice) {
  // ~/.steam/steam links to ~/.local/share/Steam and the library file names the latter:
  // the same folder is two libraries, and the later text names the Workshop content.
  const std::string linked = home + "/.steam/steam";
  tree.link(steam, linked);
  tree.file(steam + "/steamapps/libraryfolders.vdf", "\"path\"\t\"" + steam + "\"\n");
  LogCapture log;
  // Although the folder is searched as two libraries, one record results. Its root is spelled as
  // the library file names it, while userdata is reached through the linked candidate.
  EXPECT_EQ(autoDetectModPaths(home),
            (std::vector<MonitoredMod>{{"42", steam + "/steamapps/workshop/content/585420/42",
                                        linked + "/userdata/7/585420/remote/Mods/42/data_dynamic"}}));
  // The linked path is reported, so ~/.steam/steam is tried before ~/.local/share/Steam.
  EXPECT_EQ(log.messages()[1], "Found Steam install at: " + linked);
}

}  // namespace
}  // namespace corvane
