/*
 * Builds one of two fixture trees through a FakeTree and returns the paths together with the
 * expected mod list. makeFakeInstall creates the root when it is missing, makes "home" and "libs",
 * and runs the chosen builder. It then settles permissions over those two folders, which must come
 * last because the walk only sees what was already written. Every path a builder creates lies
 * under home or libs. The full layout sets each candidate beside a near-miss that must be left
 * out: a decoy Steam root, a lower-case and a capitalised mods folder, a link, a half library and
 * a folder without data.
 */
#include "fake_install.h"

#include <sys/stat.h>

#include <cerrno>

#include "common/paths.h"
#include "fake_tree.h"

namespace corvane::testing {

namespace {

const std::string kCorvaneLib = "-- Corvane mod library (fixture stand-in)\nreturn {}\n";

// Unlike Charlie's file, this text carries both markers.
std::string embeddedLibrary() {
  // The two markers in the opposite order to the one a real copy uses: order must not matter.
  return std::string("local mod = {}\n") + kEmbeddedLibraryUpdate + "\n" + kEmbeddedLibraryDefinition +
         " return {} end)()\n";
}

// Entries get keys "0", "1", … and an empty label; each entry brings its own path line, so a
// caller can write a malformed one.
std::string libraryFoldersVdf(const std::vector<std::string>& entries) {
  std::string vdf = "\"libraryfolders\"\n{\n";
  for (size_t i = 0; i < entries.size(); ++i) {
    vdf += "\t\"" + std::to_string(i) + "\"\n\t{\n" + entries[i] + "\t\t\"label\"\t\t\"\"\n\t}\n";
  }
  return vdf + "}\n";
}

// The value is written as given; a caller wanting Steam's escaped backslashes doubles them itself.
std::string pathEntry(const std::string& value) { return "\t\t\"path\"\t\t\"" + value + "\"\n"; }

std::string appManifest(const std::string& installDir) {
  return "\"AppState\"\n{\n\t\"appid\"\t\t\"585420\"\n\t\"name\"\t\t\"Trailmakers\"\n"
         "\t\"installdir\"\t\t\"" + installDir + "\"\n}\n";
}

std::string workshopContent(const std::string& library, const std::string& id) {
  return joinPath({library, "steamapps", "workshop", "content", "585420", id});
}

std::string remoteMods(const std::string& steamRoot, const std::string& user) {
  return joinPath({steamRoot, "userdata", user, "585420", "remote", "Mods"});
}

/// A mod folder whose "data_static" holds `libraryFile` with `libraryText`.
void modWithLibrary(FakeTree& tree, const std::string& modRoot, const std::string& libraryFile,
                    const std::string& libraryText) {
  tree.writableFolder(joinPath({modRoot, "data_static"}));
  tree.file(joinPath({modRoot, "data_static", libraryFile}), libraryText);
}

// Creates one level only and accepts an existing folder, so a given root that already holds home
// or libs is reused; any other error aborts.
void makeDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) fixtureFailure("mkdir " + path);
}

FakeInstall buildFull(FakeTree& tree, const std::string& root) {
  FakeInstall install;
  install.home = joinPath({root, "home"});
  install.steamRoot = joinPath({install.home, ".steam", "steam"});
  const std::string& steam = install.steamRoot;

  // A second candidate that must lose to ~/.steam/steam: were it chosen, its own
  // library file and user would change the result.
  const std::string decoySteam = joinPath({install.home, ".local", "share", "Steam"});
  tree.file(joinPath({decoySteam, "steamapps", "libraryfolders.vdf"}),
            libraryFoldersVdf({pathEntry(joinPath({root, "libs", "decoy"}))}));
  // The decoy's user 99999 has mod 1001; no entry of the expected list comes from it.
  tree.writableFolder(joinPath({remoteMods(decoySteam, "99999"), "1001", "data_dynamic"}));

  const std::string gamesLib = joinPath({root, "libs", "games"});
  // The folder name holds one real backslash; the library file names it with two.
  const std::string backslashLib = joinPath({root, "libs"}) + "/back\\slash";
  const std::string unquotedLib = joinPath({root, "libs", "unquoted"});
  const std::string lateLib = joinPath({root, "libs", "late"});
  // Written with Steam's doubled backslashes, and one entry whose key lacks quotes.
  tree.file(joinPath({steam, "steamapps", "libraryfolders.vdf"}),
            libraryFoldersVdf({pathEntry(steam), pathEntry(gamesLib),
                               pathEntry(joinPath({root, "libs"}) + "/back\\\\slash"),
                               "\t\tpath\t\t\"" + unquotedLib + "\"\n", pathEntry(lateLib)}));

  // The game: the earlier library's manifest decides, the later one names a missing folder.
  tree.file(joinPath({gamesLib, "steamapps", "appmanifest_585420.acf"}), appManifest("Trailmakers"));
  tree.file(joinPath({lateLib, "steamapps", "appmanifest_585420.acf"}), appManifest("Trailmakers Late"));
  install.gameDir = joinPath({gamesLib, "steamapps", "common", "Trailmakers"});
  const std::string mods = joinPath({install.gameDir, "mods"});

  // Local mods; "mods" and "Mods" both exist, so only "mods" counts.
  modWithLibrary(tree, joinPath({install.gameDir, "Mods", "Hidden"}), "corvanelib.lua", kCorvaneLib);
  tree.writableFolder(joinPath({install.gameDir, "Mods", "Hidden", "data_dynamic"}));

  modWithLibrary(tree, joinPath({mods, "Alpha"}), "corvanelib.lua", kCorvaneLib);
  tree.writableFolder(joinPath({mods, "Alpha", "data_dynamic"}));

  // Bravo's only data folder is the one not uploaded to the Workshop, and the expected list gives
  // that folder.
  modWithLibrary(tree, joinPath({mods, "Bravo"}), "brennix.lua", embeddedLibrary());
  tree.writableFolder(joinPath({mods, "Bravo", "data_dynamic_willNotBeUploadedToWorkshop"}));

  // Holds only the definition marker, and Charlie is not in the expected list.
  modWithLibrary(tree, joinPath({mods, "Charlie"}), "brennix.lua",
                 std::string("-- only half of the library\n") + kEmbeddedLibraryDefinition + "\n");
  tree.writableFolder(joinPath({mods, "Charlie", "data_dynamic"}));

  modWithLibrary(tree, joinPath({mods, "Delta"}), "corvanelib.lua", kCorvaneLib);
  tree.file(joinPath({mods, "Delta", "data_static", "brennix.lua"}), "not the library\n");
  // With both data folders present, the expected list gives Delta's data_dynamic; its brennix.lua
  // without markers sits beside a corvanelib.lua.
  tree.writableFolder(joinPath({mods, "Delta", "data_dynamic"}));
  tree.writableFolder(joinPath({mods, "Delta", "data_dynamic_willNotBeUploadedToWorkshop"}));

  // Echo has a library but no data folder and is absent from the list, as are the Foxtrot link,
  // the library-less Golf and notes.txt.
  modWithLibrary(tree, joinPath({mods, "Echo"}), "corvanelib.lua", kCorvaneLib);

  tree.link("Alpha", joinPath({mods, "Foxtrot"}));

  tree.writableFolder(joinPath({mods, "Golf", "data_dynamic"}));

  // Byte order puts "Zulu" before "zeta".
  modWithLibrary(tree, joinPath({mods, "zeta"}), "corvanelib.lua", kCorvaneLib);
  tree.writableFolder(joinPath({mods, "zeta", "data_dynamic"}));
  modWithLibrary(tree, joinPath({mods, "Zulu"}), "corvanelib.lua", kCorvaneLib);
  tree.writableFolder(joinPath({mods, "Zulu", "data_dynamic"}));

  tree.file(joinPath({mods, "notes.txt"}), "not a mod\n");

  // Workshop content: 1001 in two libraries (the later one counts), 1003 compatible
  // only in the earlier one, 1005 only in the library named without quotes.
  modWithLibrary(tree, workshopContent(steam, "1004"), "corvanelib.lua", kCorvaneLib);
  modWithLibrary(tree, workshopContent(steam, "1006"), "corvanelib.lua", kCorvaneLib);
  modWithLibrary(tree, workshopContent(gamesLib, "1001"), "corvanelib.lua", kCorvaneLib);
  modWithLibrary(tree, workshopContent(gamesLib, "1003"), "brennix.lua", embeddedLibrary());
  modWithLibrary(tree, workshopContent(backslashLib, "1001"), "corvanelib.lua", kCorvaneLib);
  modWithLibrary(tree, workshopContent(backslashLib, "1002"), "corvanelib.lua", kCorvaneLib);
  tree.file(joinPath({workshopContent(backslashLib, "1003"), "data_static", "main.lua"}), "-- no library\n");
  modWithLibrary(tree, workshopContent(unquotedLib, "1005"), "corvanelib.lua", kCorvaneLib);

  // Steam users: 11111 subscribed to everything (1006 never run, 9999 unknown),
  // 22222 has 1001 and a linked 1002, 33333 never played the game.
  const std::string first = remoteMods(steam, "11111");
  for (const char* id : {"1001", "1002", "1003", "1004", "1005", "9999"}) {
    tree.writableFolder(joinPath({first, id, "data_dynamic"}));
  }
  // Created without data_dynamic and not made writable; 1006 is absent from the list.
  tree.folder(joinPath({first, "1006"}));
  const std::string second = remoteMods(steam, "22222");
  tree.writableFolder(joinPath({second, "1001", "data_dynamic"}));
  // User 22222's 1002 is a link into user 11111's folder, and only 11111's 1002 is listed.
  tree.link(joinPath({first, "1002"}), joinPath({second, "1002"}));
  tree.folder(joinPath({steam, "userdata", "33333", "config"}));
  // A plain file under userdata, next to the user folders.
  tree.file(joinPath({steam, "userdata", "ssfn_fixture"}), "not a user\n");

  // Local mods first in byte order, then user 11111's items by id, then user 22222's; 1001 appears
  // once per user with the same root and different data folders.
  install.mods = {
      {"Alpha", joinPath({mods, "Alpha"}), joinPath({mods, "Alpha", "data_dynamic"})},
      {"Bravo", joinPath({mods, "Bravo"}), joinPath({mods, "Bravo", "data_dynamic_willNotBeUploadedToWorkshop"})},
      {"Delta", joinPath({mods, "Delta"}), joinPath({mods, "Delta", "data_dynamic"})},
      {"Zulu", joinPath({mods, "Zulu"}), joinPath({mods, "Zulu", "data_dynamic"})},
      {"zeta", joinPath({mods, "zeta"}), joinPath({mods, "zeta", "data_dynamic"})},
      {"1001", workshopContent(backslashLib, "1001"), joinPath({first, "1001", "data_dynamic"})},
      {"1002", workshopContent(backslashLib, "1002"), joinPath({first, "1002", "data_dynamic"})},
      {"1003", workshopContent(gamesLib, "1003"), joinPath({first, "1003", "data_dynamic"})},
      {"1004", workshopContent(steam, "1004"), joinPath({first, "1004", "data_dynamic"})},
      {"1001", workshopContent(backslashLib, "1001"), joinPath({second, "1001", "data_dynamic"})},
  };
  return install;
}

// The game sits in the Steam root's own library; "libs" is still created by the caller but stays
// empty.
FakeInstall buildThreeLocalMods(FakeTree& tree, const std::string& root) {
  FakeInstall install;
  install.home = joinPath({root, "home"});
  install.steamRoot = joinPath({install.home, ".steam", "steam"});
  const std::string& steam = install.steamRoot;
  tree.file(joinPath({steam, "steamapps", "libraryfolders.vdf"}), libraryFoldersVdf({pathEntry(steam)}));
  tree.file(joinPath({steam, "steamapps", "appmanifest_585420.acf"}), appManifest("Trailmakers"));
  install.gameDir = joinPath({steam, "steamapps", "common", "Trailmakers"});
  // A Steam user who never played the game: a readable userdata folder, no Workshop mods.
  tree.folder(joinPath({steam, "userdata", "11111", "config"}));

  for (const char* name : {"Alpha", "Bravo", "Charlie"}) {
    const std::string modRoot = joinPath({install.gameDir, "mods", name});
    modWithLibrary(tree, modRoot, "corvanelib.lua", kCorvaneLib);
    tree.writableFolder(joinPath({modRoot, "data_dynamic"}));
    install.mods.push_back({name, modRoot, joinPath({modRoot, "data_dynamic"})});
  }
  return install;
}

}  // namespace

// Cleaning the root first makes every joined path, and the existence check, use one spelling of
// it.
FakeInstall makeFakeInstall(const std::string& root, FakeLayout layout) {
  const std::string cleanRoot = cleanPath(root);
  FakeTree tree;
  // A root we create must be reachable by the daemon's uid; one given to us stays as it is.
  if (!pathExists(cleanRoot)) {
    tree.folder(cleanRoot);
    if (::chmod(cleanRoot.c_str(), 0755) != 0) fixtureFailure("chmod " + cleanRoot);
  }
  makeDirectory(joinPath({cleanRoot, "home"}));
  makeDirectory(joinPath({cleanRoot, "libs"}));
  FakeInstall install = layout == FakeLayout::Full ? buildFull(tree, cleanRoot) : buildThreeLocalMods(tree, cleanRoot);
  // Only home and libs are walked, so a root that was given keeps its own mode.
  tree.settlePermissions({joinPath({cleanRoot, "home"}), joinPath({cleanRoot, "libs"})});
  return install;
}

}  // namespace corvane::testing
