// Which mod folders carry the library, which data folder each uses, and the Workshop
// table of items per library and per Steam user.
#include "discovery/mod_scan.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "common/paths.h"
#include "fake_install.h"
#include "fake_tree.h"
#include "log_capture.h"
#include "temp_dir.h"

namespace corvane {
namespace {

using testing::FakeTree;
using testing::LogCapture;
using testing::TempDir;
using Messages = std::vector<std::string>;

// Builds a file body that holds both embedded-library markers on their own lines with other text
// between them. Every case that needs a brennix.lua to qualify uses it.
const std::string kBothMarkers =
    std::string(testing::kEmbeddedLibraryDefinition) + "\n  -- body\n" + testing::kEmbeddedLibraryUpdate + "\n";

// --- detectBridgeLibrary ---

struct BridgeCase {
  const char* name;
  // Receives the tree and the mod's data_static path, which does not exist yet. It creates only
  // what the case needs, so an empty lambda leaves data_static absent.
  std::function<void(FakeTree&, const std::string& staticFolder)> build;
  // Otherwise this is the exact file name that bridge.fileName must equal when the library is
  // found.
  const char* expected;  // nullptr: not found
};
// Test names and failure messages show the case name, not its bytes.
void PrintTo(const BridgeCase& c, std::ostream* os) { *os << c.name; }

class DetectBridgeLibraryTest : public ::testing::TestWithParam<BridgeCase> {};

// Each case builds only beneath modRoot/data_static, but detectBridgeLibrary is given the mod root
// itself. The data_static step is therefore taken by the function.
TEST_P(DetectBridgeLibraryTest, FindsTheLibraryByFileOrMarkers) {
  TempDir dir;
  FakeTree tree;
  const std::string modRoot = dir / "mod";
  // The mod root always exists, so the cases differ only in what sits under data_static.
  tree.folder(modRoot);
  GetParam().build(tree, modRoot + "/data_static");
  const BridgeLibrary bridge = detectBridgeLibrary(modRoot);
  // A non-null expectation means found must be true and the name must match exactly. A null one
  // means found must be false.
  if (GetParam().expected) {
    EXPECT_TRUE(bridge.found);
    EXPECT_EQ(bridge.fileName, GetParam().expected);
  } else {
    // On an unexpected hit, the detected file name goes into the failure message.
    EXPECT_FALSE(bridge.found) << bridge.fileName;
  }
}

// Taken together, the cases require three things. A corvanelib.lua entry qualifies whatever its
// content and whether it is a file, a folder or a link to an existing file. brennix.lua qualifies
// only as a file holding both markers verbatim. corvanelib.lua is checked first.
INSTANTIATE_TEST_SUITE_P(
    Cases, DetectBridgeLibraryTest,
    ::testing::Values(
        BridgeCase{"NoStaticFolder", [](FakeTree&, const std::string&) {}, nullptr},
        BridgeCase{"EmptyStaticFolder", [](FakeTree& t, const std::string& s) { t.folder(s); }, nullptr},
        BridgeCase{"CorvaneLibEmptyFile",
                   [](FakeTree& t, const std::string& s) { t.file(s + "/corvanelib.lua", ""); }, "corvanelib.lua"},
        BridgeCase{"CorvaneLibIsAFolder",
                   [](FakeTree& t, const std::string& s) { t.folder(s + "/corvanelib.lua"); }, "corvanelib.lua"},
        BridgeCase{"CorvaneLibLinkToFile",
                   [](FakeTree& t, const std::string& s) {
                     t.file(s + "/real.lua", "");
                     // The link target is relative, so it resolves beside the link to the real.lua
                     // created just above. It counts as present.
                     t.link("real.lua", s + "/corvanelib.lua");
                   },
                   "corvanelib.lua"},
        BridgeCase{"CorvaneLibDanglingLink",
                   [](FakeTree& t, const std::string& s) { t.link("gone.lua", s + "/corvanelib.lua"); }, nullptr},
        BridgeCase{"CorvaneLibNameIsCaseSensitive",
                   [](FakeTree& t, const std::string& s) { t.file(s + "/CorvaneLib.lua", ""); }, nullptr},
        BridgeCase{"CorvaneLibBeatsBrennix",
                   [](FakeTree& t, const std::string& s) {
                     // Both candidates qualify here, yet corvanelib.lua is reported, so it is
                     // tried before brennix.lua.
                     t.file(s + "/corvanelib.lua", "");
                     t.file(s + "/brennix.lua", kBothMarkers);
                   },
                   "corvanelib.lua"},
        BridgeCase{"BrennixWithBothMarkers",
                   [](FakeTree& t, const std::string& s) { t.file(s + "/brennix.lua", kBothMarkers); }, "brennix.lua"},
        BridgeCase{"BrennixMarkersInAnyOrderOnOneLine",
                   [](FakeTree& t, const std::string& s) {
                     // The two markers are joined on one line, update first, and still match. Each
                     // marker is searched for anywhere in the text, with no line or order
                     // requirement.
                     t.file(s + "/brennix.lua", std::string(testing::kEmbeddedLibraryUpdate) +
                                                    testing::kEmbeddedLibraryDefinition);
                   },
                   "brennix.lua"},
        BridgeCase{"BrennixOnlyDefinition",
                   [](FakeTree& t, const std::string& s) {
                     // One marker alone is not enough; the definition without the update gives not
                     // found.
                     t.file(s + "/brennix.lua", testing::kEmbeddedLibraryDefinition);
                   },
                   nullptr},
        BridgeCase{"BrennixOnlyUpdate",
                   [](FakeTree& t, const std::string& s) {
                     // Likewise, the update marker without the definition gives not found.
                     t.file(s + "/brennix.lua", testing::kEmbeddedLibraryUpdate);
                   },
                   nullptr},
        BridgeCase{"BrennixMarkersAreCaseSensitive",
                   [](FakeTree& t, const std::string& s) {
                     // Text resembling the markers but not containing them exactly gives not
                     // found, so matching respects letter case.
                     t.file(s + "/brennix.lua",
                            "_G.corvane = (function()\nUpdateManager.register(Corvane.update, 500)\n");
                   },
                   nullptr},
        BridgeCase{"BrennixMarkerWithOtherSpacing",
                   [](FakeTree& t, const std::string& s) {
                     // Here the spacing differs from the markers, and again nothing is found. No
                     // whitespace is folded before matching.
                     t.file(s + "/brennix.lua",
                            "_G.Corvane = (function()\nUpdateManager.register(Corvane.update,500)\n");
                   },
                   nullptr},
        BridgeCase{"BrennixIsAFolder", [](FakeTree& t, const std::string& s) { t.folder(s + "/brennix.lua"); },
                   nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// --- scanForLocalMods ---

void corvaneLib(FakeTree& tree, const std::string& modRoot) { tree.file(modRoot + "/data_static/corvanelib.lua", ""); }

struct LocalModCase {
  const char* name;
  std::function<void(FakeTree&, const std::string& modRoot)> build;
  // Otherwise this is the name of the subfolder of mods/M expected as the mod's data folder.
  const char* expectedDataFolder;  // nullptr: not served
};
// Test names and failure messages show the case name, not its bytes.
void PrintTo(const LocalModCase& c, std::ostream* os) { *os << c.name; }

class LocalModDataFolderTest : public ::testing::TestWithParam<LocalModCase> {};

// A single candidate mod M sits under mods. The scan must return exactly one MonitoredMod for it,
// or nothing at all.
TEST_P(LocalModDataFolderTest, ChoosesTheDynamicDataFolder) {
  TempDir dir;
  FakeTree tree;
  const std::string mods = dir / "mods";
  // The mods folder always exists, so the scan can read it even when a case creates nothing under
  // M.
  tree.folder(mods);
  GetParam().build(tree, mods + "/M");
  const auto found = scanForLocalMods(mods);
  // Not served means no record at all. A mod that carries the library but has no usable data
  // folder is dropped, not listed with an empty data path.
  if (!GetParam().expectedDataFolder) {
    EXPECT_TRUE(found.empty());
    return;
  }
  // ASSERT stops the test before found[0] is read when the count is wrong.
  ASSERT_EQ(found.size(), 1u);
  // A record is the folder name, the mod root and the full data folder path. For example: "M",
  // mods/M and mods/M/data_dynamic.
  EXPECT_EQ(found[0], (MonitoredMod{"M", mods + "/M", mods + "/M/" + GetParam().expectedDataFolder}));
}

// The rules covered: data_dynamic is preferred over the not-uploaded variant, and a link to a
// folder is accepted. A dangling data_dynamic falls through to the variant, the library file is
// required, and a mod folder that is itself a link is ignored.
INSTANTIATE_TEST_SUITE_P(
    Cases, LocalModDataFolderTest,
    ::testing::Values(
        LocalModCase{"DataDynamic",
                     [](FakeTree& t, const std::string& m) {
                       corvaneLib(t, m);
                       t.folder(m + "/data_dynamic");
                     },
                     "data_dynamic"},
        LocalModCase{"OnlyNotUploaded",
                     [](FakeTree& t, const std::string& m) {
                       corvaneLib(t, m);
                       t.folder(m + "/data_dynamic_willNotBeUploadedToWorkshop");
                     },
                     "data_dynamic_willNotBeUploadedToWorkshop"},
        LocalModCase{"BothPrefersDataDynamic",
                     [](FakeTree& t, const std::string& m) {
                       corvaneLib(t, m);
                       t.folder(m + "/data_dynamic");
                       // Creation order does not matter: with both folders present, data_dynamic
                       // is chosen.
                       t.folder(m + "/data_dynamic_willNotBeUploadedToWorkshop");
                     },
                     "data_dynamic"},
        LocalModCase{"Neither", [](FakeTree& t, const std::string& m) { corvaneLib(t, m); }, nullptr},
        LocalModCase{"DataDynamicLinkToFolder",
                     [](FakeTree& t, const std::string& m) {
                       corvaneLib(t, m);
                       t.folder(m + "/elsewhere");
                       // The relative target resolves beside the link, so data_dynamic is a
                       // working link to an existing folder and is accepted.
                       t.link("elsewhere", m + "/data_dynamic");
                     },
                     "data_dynamic"},
        LocalModCase{"DanglingDataDynamicFallsBack",
                     [](FakeTree& t, const std::string& m) {
                       corvaneLib(t, m);
                       // A dangling link is not usable as a data folder, so the not-uploaded
                       // variant created next is chosen instead.
                       t.link("gone", m + "/data_dynamic");
                       t.folder(m + "/data_dynamic_willNotBeUploadedToWorkshop");
                     },
                     "data_dynamic_willNotBeUploadedToWorkshop"},
        LocalModCase{"NoLibrary", [](FakeTree& t, const std::string& m) { t.folder(m + "/data_dynamic"); }, nullptr},
        LocalModCase{"ModFolderIsALink",
                     [](FakeTree& t, const std::string& m) {
                       // cleanPath folds the two ".." steps, so real is dir/outside, a sibling of
                       // the mods folder.
                       const std::string real = cleanPath(m + "/../../outside");  // beside the mods folder
                       corvaneLib(t, real);
                       t.folder(real + "/data_dynamic");
                       // The target carries the library and data_dynamic, yet nothing is found.
                       // Entries of the mods folder that are links are not followed.
                       t.link(real, m);
                     },
                     nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ScanForLocalMods, ByteOrderAndOneLinePerMod) {
  TempDir dir;
  FakeTree tree;
  const std::string mods = dir / "mods";
  // These names make byte order differ from numeric or case-blind order. "10" sorts before "9",
  // and uppercase letters sort before "_", which sorts before lowercase.
  for (const char* name : {"b", "B", "a", "_x", "Z", "10", "9"}) {
    corvaneLib(tree, mods + "/" + name);
    tree.folder(mods + "/" + name + "/data_dynamic");
  }
  // Mod c qualifies through brennix.lua rather than corvanelib.lua, and its log line names that
  // file.
  tree.file(mods + "/c/data_static/brennix.lua", kBothMarkers);
  tree.folder(mods + "/c/data_dynamic");
  // A plain file in the mods folder yields neither a record nor a log line.
  tree.file(mods + "/loose.lua", "");

  LogCapture log;
  const auto found = scanForLocalMods(mods);
  std::vector<std::string> names;
  for (const auto& mod : found) names.push_back(mod.Name);
  // Byte order of the folder names, with c placed among the others by name rather than by how it
  // qualified.
  EXPECT_EQ(names, (std::vector<std::string>{"10", "9", "B", "Z", "_x", "a", "b", "c"}));
  // One opening line with the scanned path, then one line per found mod in result order, naming
  // the file that qualified it.
  EXPECT_EQ(log.messages(), (Messages{
                                "Scanning for local mods in: " + mods,
                                "Found compatible local mod: 10 (corvanelib.lua)",
                                "Found compatible local mod: 9 (corvanelib.lua)",
                                "Found compatible local mod: B (corvanelib.lua)",
                                "Found compatible local mod: Z (corvanelib.lua)",
                                "Found compatible local mod: _x (corvanelib.lua)",
                                "Found compatible local mod: a (corvanelib.lua)",
                                "Found compatible local mod: b (corvanelib.lua)",
                                "Found compatible local mod: c (brennix.lua)",
                            }));
}

// Both a missing path and a regular file must give an empty result and two log lines, not a
// failure.
TEST(ScanForLocalMods, UnreadableFolderLogsAndGivesNothing) {
  TempDir dir;
  // A regular file, so the second case opens something that is not a directory.
  testing::writeText(dir / "file", "");
  const std::pair<std::string, std::string> cases[] = {
      {dir / "missing", "open " + dir / "missing" + ": No such file or directory"},
      {dir / "file", "open " + dir / "file" + ": Not a directory"},
  };
  for (const auto& [folder, error] : cases) {
    // A fresh capture per case keeps one case's messages out of the next case's comparison.
    LogCapture log;
    EXPECT_TRUE(scanForLocalMods(folder).empty());
    // The opening line is still logged before the error. The error is the word "open", the path
    // and the system's message, after a fixed prefix.
    EXPECT_EQ(log.messages(),
              (Messages{"Scanning for local mods in: " + folder, "Failed to read local mods directory: " + error}));
  }
}

TEST(ScanForLocalMods, PathsAreJoinedLexically) {
  TempDir dir;
  FakeTree tree;
  corvaneLib(tree, dir / "mods/M");
  tree.folder(dir / "mods/M/data_dynamic");
  // The doubled slash, "." and trailing slash are removed by joining paths as text. Every path in
  // the record comes out clean.
  const auto found = scanForLocalMods(dir.path() + "//mods/./");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], (MonitoredMod{"M", dir / "mods/M", dir / "mods/M/data_dynamic"}));
}

// --- scanForWorkshopMods ---

class WorkshopScan : public ::testing::Test {
 protected:
  std::string content(const std::string& library, const std::string& id) const {
    // Path of a Workshop item's content folder inside one library, keyed by the game's app ID and
    // the item ID.
    return library + "/steamapps/workshop/content/585420/" + id;
  }
  // Compatible means the item's content folder carries corvanelib.lua under data_static.
  void compatibleItem(const std::string& library, const std::string& id) { corvaneLib(tree, content(library, id)); }
  void incompatibleItem(const std::string& library, const std::string& id) {
    // The item exists with a data_static folder but no library file, so it does not qualify.
    tree.file(content(library, id) + "/data_static/main.lua", "");
  }
  std::string remoteData(const std::string& user, const std::string& id) const {
    // Per-user data folder for an item under the install's userdata tree. It becomes the data
    // folder of that user's record.
    return steam + "/userdata/" + user + "/585420/remote/Mods/" + id + "/data_dynamic";
  }
  // Creating this folder is what marks the item as run by that user.
  void ranItem(const std::string& user, const std::string& id) { tree.folder(remoteData(user, id)); }

  TempDir dir;
  FakeTree tree;
  // The install folder whose userdata is read. It is also searched as a library only when it
  // appears in the library list.
  std::string steam = dir / "steam";
  std::string libA = dir / "libA";
  std::string libB = dir / "libB";
};

TEST_F(WorkshopScan, LaterLibraryWinsOnlyForCompatibleCopies) {
  compatibleItem(libA, "1");  // also compatible later: the later copy counts
  compatibleItem(libB, "1");
  compatibleItem(libA, "2");  // present later without the library: the earlier copy stays
  incompatibleItem(libB, "2");
  incompatibleItem(libA, "3");  // compatible nowhere
  // All three items have been run by user 100, so only library contents decide which ones appear.
  ranItem("100", "1");
  ranItem("100", "2");
  ranItem("100", "3");
  // A missing library in the list is passed over. Item 1 comes from libB, the later compatible
  // copy. Item 2 stays with libA because libB's copy lacks the library. Item 3 is absent.
  EXPECT_EQ(scanForWorkshopMods(steam, {steam, libA, dir / "missing-library", libB}),
            (std::vector<MonitoredMod>{{"1", content(libB, "1"), remoteData("100", "1")},
                                       {"2", content(libA, "2"), remoteData("100", "2")}}));
}

TEST_F(WorkshopScan, OneRecordPerUserInUserThenItemOrder) {
  compatibleItem(steam, "7");
  compatibleItem(steam, "30");
  ranItem("200", "7");
  // User 200 is created before user 100, but records come out sorted by user first.
  ranItem("100", "7");
  ranItem("100", "30");
  LogCapture log;
  // Items are sorted as strings, so "30" precedes "7". Each user who ran an item gets their own
  // record sharing the same content folder.
  EXPECT_EQ(scanForWorkshopMods(steam, {steam}),
            (std::vector<MonitoredMod>{{"30", content(steam, "30"), remoteData("100", "30")},
                                       {"7", content(steam, "7"), remoteData("100", "7")},
                                       {"7", content(steam, "7"), remoteData("200", "7")}}));
  // One log line per record, in the same user-then-item order.
  EXPECT_EQ(log.messages(), (Messages{"Scanning for compatible Workshop mods...",
                                      "Found compatible workshop mod (ID: 30 for User: 100)",
                                      "Found compatible workshop mod (ID: 7 for User: 100)",
                                      "Found compatible workshop mod (ID: 7 for User: 200)"}));
}

TEST_F(WorkshopScan, ItemsNeverRunUnknownOrLinkedAreSkippedSilently) {
  compatibleItem(steam, "1");
  compatibleItem(steam, "2");
  compatibleItem(steam, "3");
  tree.folder(steam + "/userdata/100/585420/remote/Mods/1");  // subscribed, never run
  ranItem("100", "9");                                        // not in any library
  ranItem("100", "2");
  // User 200's item folder is a link to user 100's, so it is skipped and user 200 gets no record.
  tree.link(steam + "/userdata/100/585420/remote/Mods/2", steam + "/userdata/200/585420/remote/Mods/2");
  tree.folder(steam + "/userdata/300/config");  // never played the game
  // User 400 is a link to user 100's whole folder. Without skipping it, user 100's items would
  // repeat under 400.
  tree.link(steam + "/userdata/100", steam + "/userdata/400");
  tree.file(steam + "/userdata/100/585420/remote/Mods/3", "");  // not a folder
  // A content folder that is a link does not enter the table.
  tree.folder(dir / "outside/4/data_static");
  corvaneLib(tree, dir / "outside/4");
  // The content folder for item 4 links to a fully compatible copy, yet item 4 is left out even
  // though user 100 ran it.
  tree.link(dir / "outside/4", content(steam, "4"));
  ranItem("100", "4");

  LogCapture log;
  // Only item 2 survives: in the library, run by a real user, and reached through no link.
  EXPECT_EQ(scanForWorkshopMods(steam, {steam}),
            (std::vector<MonitoredMod>{{"2", content(steam, "2"), remoteData("100", "2")}}));
  // Skipped entries produce no log lines.
  EXPECT_EQ(log.messages(), (Messages{"Scanning for compatible Workshop mods...",
                                      "Found compatible workshop mod (ID: 2 for User: 100)"}));
}

TEST_F(WorkshopScan, MissingUserdataLogsAndDropsEveryItem) {
  compatibleItem(steam, "1");
  LogCapture log;
  // The item is compatible, but records come only from userdata entries, so without userdata the
  // result is empty.
  EXPECT_TRUE(scanForWorkshopMods(steam, {steam}).empty());
  EXPECT_EQ(log.messages(),
            (Messages{"Scanning for compatible Workshop mods...",
                      "Failed to read Steam userdata folder: open " + steam + "/userdata: No such file or directory"}));
}

}  // namespace
}  // namespace corvane
