// Finding Steam under the home folder, its library folders and the game's folder.
#include "discovery/steam_location.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "common/paths.h"
#include "fake_tree.h"
#include "temp_dir.h"

namespace corvane {
namespace {

using testing::FakeTree;
using testing::TempDir;

// Candidate install folders relative to home, named in the order they are tried.
const char* const kFirst = ".steam/steam";
const char* const kSecond = ".local/share/Steam";
const char* const kThird = ".var/app/com.valvesoftware.Steam/data/Steam";

struct CandidateCase {
  const char* name;
  std::function<void(FakeTree&, const std::string& home)> build;
  const char* expected;  // relative to home; nullptr: not found
};
// Test names and failure messages show the case name, not its bytes.
void PrintTo(const CandidateCase& c, std::ostream* os) { *os << c.name; }

class SteamCandidateTest : public ::testing::TestWithParam<CandidateCase> {};

// The first candidate that exists becomes the install path. The library list then holds only that
// path, because the library file is not read here.
TEST_P(SteamCandidateTest, TakesTheFirstExistingCandidate) {
  TempDir dir;
  FakeTree tree;
  const std::string home = dir / "home";
  // Home always exists, so a failure reflects only the missing candidates.
  tree.folder(home);
  GetParam().build(tree, home);

  auto steam = platformFindSteamPaths(home);
  if (!GetParam().expected) {
    ASSERT_FALSE(steam.ok());
    EXPECT_EQ(steam.error().message, "could not find Steam install path in common Linux locations");
    return;
  }
  ASSERT_TRUE(steam.ok()) << steam.error().message;
  // Expected path is home joined with the case's relative candidate, e.g. home/.local/share/Steam.
  const std::string expected = joinPath({home, GetParam().expected});
  EXPECT_EQ(steam->installPath, expected);
  EXPECT_EQ(steam->libraries, std::vector<std::string>{expected});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SteamCandidateTest,
    ::testing::Values(
        CandidateCase{"None", [](FakeTree&, const std::string&) {}, nullptr},
        CandidateCase{"OnlyTheParentOfTheFirst",
                      [](FakeTree& t, const std::string& h) { t.folder(h + "/.steam"); }, nullptr},
        CandidateCase{"OnlyFirst", [](FakeTree& t, const std::string& h) { t.folder(h + "/" + kFirst); }, kFirst},
        CandidateCase{"OnlySecond", [](FakeTree& t, const std::string& h) { t.folder(h + "/" + kSecond); }, kSecond},
        CandidateCase{"OnlyThird", [](FakeTree& t, const std::string& h) { t.folder(h + "/" + kThird); }, kThird},
        CandidateCase{"SecondBeforeThird",
                      [](FakeTree& t, const std::string& h) {
                        t.folder(h + "/" + kThird);
                        // Creation order is irrelevant; the second candidate wins over the third.
                        t.folder(h + "/" + kSecond);
                      },
                      kSecond},
        CandidateCase{"FirstBeforeAll",
                      [](FakeTree& t, const std::string& h) {
                        t.folder(h + "/" + kThird);
                        t.folder(h + "/" + kSecond);
                        t.folder(h + "/" + kFirst);
                      },
                      kFirst},
        CandidateCase{"FirstIsLinkToSecond",
                      [](FakeTree& t, const std::string& h) {
                        t.folder(h + "/" + kSecond);
                        // The candidate is reported under its own path, not under the folder its
                        // link resolves to.
                        t.link(h + "/" + kSecond, h + "/" + kFirst);
                      },
                      kFirst},
        CandidateCase{"DanglingFirstLinkIsSkipped",
                      [](FakeTree& t, const std::string& h) {
                        // A dangling link does not count as existing. The search moves on past the
                        // missing second candidate to the third.
                        t.link(h + "/gone", h + "/" + kFirst);
                        t.folder(h + "/" + kThird);
                      },
                      kThird},
        CandidateCase{"AFileCountsToo",
                      [](FakeTree& t, const std::string& h) {
                        // A regular file at the first candidate counts as existing, so only
                        // existence is checked, not whether it is a folder.
                        t.file(h + "/" + kFirst, "");
                        t.folder(h + "/" + kSecond);
                      },
                      kFirst}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PlatformFindSteamPaths, HomeIsJoinedLexically) {
  TempDir dir;
  FakeTree tree;
  tree.folder(dir / "home/.steam/steam");
  // The home path is cleaned as text, so the doubled slash, "." and trailing slash do not appear
  // in the result.
  auto steam = platformFindSteamPaths(dir.path() + "//home/./");
  ASSERT_TRUE(steam.ok());
  EXPECT_EQ(steam->installPath, dir / "home/.steam/steam");
}

// --- libraryfolders.vdf ---

struct VdfCase {
  const char* name;
  std::function<std::string(const std::string& install)> content;
  // Libraries expected after the install path, which always comes first.
  std::function<std::vector<std::string>(const std::string& install)> extraLibraries;
};
// Test names and failure messages show the case name, not its bytes.
void PrintTo(const VdfCase& c, std::ostream* os) { *os << c.name; }

class LibraryFoldersTest : public ::testing::TestWithParam<VdfCase> {};

TEST_P(LibraryFoldersTest, ListsTheInstallPathThenTheNamedPaths) {
  TempDir dir;
  const std::string install = dir / "steam";
  testing::writeText(install + "/steamapps/libraryfolders.vdf", GetParam().content(install));
  std::vector<std::string> expected{install};
  for (auto& library : GetParam().extraLibraries(install)) expected.push_back(library);
  // The list always starts with the install path, followed by each path entry of the file that
  // differs from it.
  EXPECT_EQ(steamLibraryFolders(SteamPaths{install, {install}}), expected);
}

// One VDF line: a tab-indented quoted "path" key, then the quoted value, ending in a newline.
std::string entry(const std::string& path) { return "\t\t\"path\"\t\t\"" + path + "\"\n"; }
using Libraries = std::vector<std::string>;

// Worked fold: the file holds D:, two backslashes, Games, two, Steam, three, x. Each pair becomes
// one, left to right, and the odd one stays, giving D:\Games\Steam\\x. The 70000-space line
// exceeds the line limit and ends reading, so /b is lost but /a kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, LibraryFoldersTest,
    ::testing::Values(
        VdfCase{"TabSeparatedInFileOrder",
                [](auto&) { return "\"libraryfolders\"\n{\n" + entry("/b/lib") + entry("/a/lib") + "}\n"; },
                [](auto&) { return Libraries{"/b/lib", "/a/lib"}; }},
        VdfCase{"SpacesAndCrLf", [](auto&) { return std::string("\"path\"  \"/a\"\r\n\"path\" \"/b\"\r\n"); },
                [](auto&) { return Libraries{"/a", "/b"}; }},
        VdfCase{"InstallPathSkipped", [](auto& s) { return entry(s) + entry("/other"); },
                [](auto&) { return Libraries{"/other"}; }},
        VdfCase{"InstallPathWithTrailingSlashIsAnotherLibrary", [](auto& s) { return entry(s + "/"); },
                [](auto& s) { return Libraries{s + "/"}; }},
        VdfCase{"RepeatedPathsKept", [](auto&) { return entry("/a") + entry("/a"); },
                [](auto&) { return Libraries{"/a", "/a"}; }},
        VdfCase{"DoubledBackslashesFolded", [](auto&) { return entry("D:\\\\Games\\\\Steam\\\\\\x"); },
                [](auto&) { return Libraries{"D:\\Games\\Steam\\\\x"}; }},
        VdfCase{"UnquotedKeyNotFound", [](auto&) { return std::string("\t\tpath\t\t\"/a\"\n") + entry("/b"); },
                [](auto&) { return Libraries{"/b"}; }},
        VdfCase{"OnlyFirstPairOfALine", [](auto&) { return std::string("\"path\" \"/a\" \"path\" \"/b\"\n"); },
                [](auto&) { return Libraries{"/a"}; }},
        VdfCase{"LastLineWithoutNewline", [](auto&) { return std::string("\"path\" \"/a\""); },
                [](auto&) { return Libraries{"/a"}; }},
        VdfCase{"TooLongLineStopsReadingKeepsEarlierOnes",
                [](auto&) { return entry("/a") + std::string(70000, ' ') + "\n" + entry("/b"); },
                [](auto&) { return Libraries{"/a"}; }},
        VdfCase{"LongestLineStillRead",
                [](auto&) { return entry("/a") + std::string(65535, ' ') + "\n" + entry("/b"); },
                [](auto&) { return Libraries{"/a", "/b"}; }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LibraryFolders, FoldedBeforeComparingWithTheInstallPath) {
  TempDir dir;
  // The install path holds a single backslash, as a folded value would.
  const std::string install = dir / "back\\slash";
  testing::writeText(install + "/steamapps/libraryfolders.vdf",
                     entry(dir / "back\\\\slash") + entry(dir / "other\\\\lib"));
  // Each doubled backslash is folded before comparing. The first entry then equals the install
  // path and is dropped, while the second folds to dir/other\lib.
  EXPECT_EQ(steamLibraryFolders(SteamPaths{install, {install}}), (Libraries{install, dir / "other\\lib"}));
}

TEST(LibraryFolders, MissingOrUnreadableFileLeavesTheInstallPathOnly) {
  TempDir dir;
  const std::string install = dir / "steam";
  FakeTree tree;
  // steamapps exists but has no library file, which leaves only the install path.
  tree.folder(install + "/steamapps");
  EXPECT_EQ(steamLibraryFolders(SteamPaths{install, {install}}), Libraries{install});
  tree.folder(install + "/steamapps/libraryfolders.vdf");  // a folder cannot be read as text
  EXPECT_EQ(steamLibraryFolders(SteamPaths{install, {install}}), Libraries{install});
}

// --- appmanifest_585420.acf ---

std::string manifest(const std::string& installDir) {
  // Minimal app manifest whose quoted installdir line carries the given value.
  return "\"AppState\"\n{\n\t\"appid\"\t\t\"585420\"\n\t\"installdir\"\t\t\"" + installDir + "\"\n}\n";
}

struct ManifestCase {
  const char* name;
  std::vector<std::string> manifests;  // per library: "" none, "<dir>" a folder, otherwise the text
  int expectedLibrary;                 // -1: not found
  // Used only when expectedLibrary is not negative; it is joined under steamapps/common of that
  // library.
  const char* expectedInstallDir;
};
// Test names and failure messages show the case name, not its bytes.
void PrintTo(const ManifestCase& c, std::ostream* os) { *os << c.name; }

class FindGameInstallPathTest : public ::testing::TestWithParam<ManifestCase> {};

TEST_P(FindGameInstallPathTest, FirstLibraryWithAnInstallDirDecides) {
  TempDir dir;
  FakeTree tree;
  std::vector<std::string> libraries;
  for (size_t i = 0; i < GetParam().manifests.size(); ++i) {
    // Libraries are named lib0, lib1, and so on. A library folder is created only if its entry
    // asks for a manifest, via tree.file or tree.folder.
    const std::string library = dir / ("lib" + std::to_string(i));
    libraries.push_back(library);
    const std::string path = library + "/steamapps/appmanifest_585420.acf";
    const std::string& text = GetParam().manifests[i];
    // "<dir>" puts a folder where the manifest should be. An empty entry creates nothing, and any
    // other text is written as the file.
    if (text == "<dir>") {
      tree.folder(path);
    } else if (!text.empty()) {
      tree.file(path, text);
    }
  }
  // Not found is an empty string. Otherwise, e.g. for library 1 and "Tm":
  // lib1/steamapps/common/Tm.
  const std::string expected =
      GetParam().expectedLibrary < 0
          ? ""
          : joinPath({libraries[GetParam().expectedLibrary], "steamapps", "common", GetParam().expectedInstallDir});
  EXPECT_EQ(findGameInstallPath(libraries), expected);
}

// The first library with a readable manifest that holds an installdir line decides, without
// checking that the game folder exists. The value is cleaned as a path but its backslashes are not
// folded. A line of 65536 bytes ends reading that manifest, so "Hidden" is never seen and lib1 is
// used.
INSTANTIATE_TEST_SUITE_P(
    Cases, FindGameInstallPathTest,
    ::testing::Values(
        ManifestCase{"NoLibraries", {}, -1, ""},
        ManifestCase{"NoManifests", {"", ""}, -1, ""},
        ManifestCase{"OnlySecond", {"", manifest("Trailmakers")}, 1, "Trailmakers"},
        ManifestCase{"FirstWinsEvenIfItsFolderIsMissing", {manifest("Gone"), manifest("Trailmakers")}, 0, "Gone"},
        ManifestCase{"ManifestWithoutInstallDirSkipped", {"\"AppState\"\n{\n}\n", manifest("Tm")}, 1, "Tm"},
        ManifestCase{"ManifestThatIsAFolderSkipped", {"<dir>", manifest("Tm")}, 1, "Tm"},
        ManifestCase{"FirstMatchingLineOfTheFile",
                     {"\"installdir\"\t\"First\"\n\"installdir\"\t\"Second\"\n"}, 0, "First"},
        ManifestCase{"ValueJoinedLexically", {manifest("x/../Tm/.")}, 0, "Tm"},
        ManifestCase{"ValueKeepsDoubledBackslashes", {manifest("a\\\\b")}, 0, "a\\\\b"},
        ManifestCase{"UnquotedKeyNotFound", {"installdir \"Tm\"\n", manifest("Later")}, 1, "Later"},
        ManifestCase{"TooLongLineHidesTheRest",
                     {std::string(65536, 'x') + "\n" + manifest("Hidden"), manifest("Later")}, 1, "Later"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FindGameInstallPath, InstallPathIsSearchedFirstAsListed) {
  TempDir dir;
  FakeTree tree;
  tree.file(dir / "steam/steamapps/appmanifest_585420.acf", manifest("Tm"));
  tree.file(dir / "lib/steamapps/appmanifest_585420.acf", manifest("Tm"));
  // Both libraries name the same folder; the first one listed supplies the path.
  EXPECT_EQ(findGameInstallPath({dir / "steam", dir / "lib"}), dir / "steam/steamapps/common/Tm");
}

// --- mods or Mods ---

struct ModsFolderCase {
  const char* name;
  std::function<void(FakeTree&, const std::string& game)> build;
  const char* expected;
};
// Test names and failure messages show the case name, not its bytes.
void PrintTo(const ModsFolderCase& c, std::ostream* os) { *os << c.name; }

class LocalModsFolderTest : public ::testing::TestWithParam<ModsFolderCase> {};

TEST_P(LocalModsFolderTest, PrefersLowerCaseUnlessOnlyUpperCaseExists) {
  TempDir dir;
  FakeTree tree;
  const std::string game = dir / "Trailmakers";
  tree.folder(game);
  GetParam().build(tree, game);
  // The result is always the game folder plus mods or Mods, even when neither exists.
  EXPECT_EQ(localModsFolder(game), game + "/" + GetParam().expected);
}

// Lowercase mods is chosen whenever something exists there, even a plain file. Mods is chosen only
// when mods is absent or a dangling link.
INSTANTIATE_TEST_SUITE_P(
    Cases, LocalModsFolderTest,
    ::testing::Values(
        ModsFolderCase{"Neither", [](FakeTree&, const std::string&) {}, "mods"},
        ModsFolderCase{"OnlyLower", [](FakeTree& t, const std::string& g) { t.folder(g + "/mods"); }, "mods"},
        ModsFolderCase{"OnlyUpper", [](FakeTree& t, const std::string& g) { t.folder(g + "/Mods"); }, "Mods"},
        ModsFolderCase{"Both",
                       [](FakeTree& t, const std::string& g) {
                         t.folder(g + "/Mods");
                         t.folder(g + "/mods");
                       },
                       "mods"},
        ModsFolderCase{"LowerIsAFile",
                       [](FakeTree& t, const std::string& g) {
                         t.file(g + "/mods", "");
                         t.folder(g + "/Mods");
                       },
                       "mods"},
        ModsFolderCase{"LowerIsADanglingLink",
                       [](FakeTree& t, const std::string& g) {
                         t.link(g + "/gone", g + "/mods");
                         // A dangling link at mods counts as absent, so the existing Mods folder
                         // is chosen.
                         t.folder(g + "/Mods");
                       },
                       "Mods"},
        ModsFolderCase{"UpperIsAFile", [](FakeTree& t, const std::string& g) { t.file(g + "/Mods", ""); }, "Mods"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane
