/*
 * Tests SHA-256 file hashing and an index of MP3 assets built by walking each mod's data_static
 * folder. The walk hands every MP3 path it finds, in lexical order, to a callback and keeps one
 * entry per content hash. Lookups try the hash first, compared without regard to case, and fall
 * back to the relative path only when that path names a single content. Host assets are hashed
 * again each time they are resolved, so changed content adds an entry instead of replacing one.
 */
#include "sessions/asset_index.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "temp_dir.h"

namespace corvane {
namespace {

using testing::TempDir;
using testing::writeText;

// Runs the system sha256sum tool as an independent reference and keeps the text before its first
// space, the hex digest. If the pipe cannot open, the empty result makes the comparison fail.
std::string sha256sumOf(const std::string& path) {
  std::string out;
  FILE* pipe = ::popen(("sha256sum '" + path + "'").c_str(), "r");
  if (!pipe) return out;
  char buffer[128];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out.substr(0, out.find(' '));
}

// Records a failed hash as a test failure and returns an empty string, so the caller's comparison
// fails too.
std::string hashOf(const std::string& path) {
  auto hash = hashFileSHA256(path);
  EXPECT_TRUE(hash.ok()) << path;
  return hash.ok() ? *hash : std::string{};
}

TEST(AssetIndex, HashIsTheFilesSha256) {
  TempDir dir;
  writeText(dir / "abc", "abc");
  EXPECT_EQ(hashOf(dir / "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Longer than one read, not a multiple of it.
  std::string big;
  // 200,003 bytes cycling through 23 letters.
  for (int i = 0; i < 200'003; ++i) big.push_back(static_cast<char>('a' + i % 23));
  writeText(dir / "big.mp3", big);
  EXPECT_EQ(hashOf(dir / "big.mp3"), sha256sumOf(dir / "big.mp3"));
  writeText(dir / "empty", "");
  EXPECT_EQ(hashOf(dir / "empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  // The error text must name the file that could not be read.
  auto missing = hashFileSHA256(dir / "missing.mp3");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message.find("missing.mp3"), std::string::npos);
  EXPECT_FALSE(hashFileSHA256(dir.path()).ok());  // a folder cannot be read
}

// Hashes compare without regard to case, so "ab" replaces "AB" in its place at the front of the
// list, while "cd" stays a separate entry.
TEST(AssetIndex, AppendOrReplaceKeepsOneEntryPerContent) {
  const AudioAsset a{"AB", "x.mp3", "/a/x.mp3", "A"};
  const AudioAsset b{"cd", "x.mp3", "/b/x.mp3", "B"};
  const AudioAsset aAgain{"ab", "x.mp3", "/c/x.mp3", "C"};
  auto list = appendOrReplaceAudioAsset({}, a);
  list = appendOrReplaceAudioAsset(list, b);
  list = appendOrReplaceAudioAsset(list, aAgain);
  EXPECT_EQ(list, (std::vector<AudioAsset>{aAgain, b}));
}

/// Two mods with the cases that matter, and one without "data_static".
struct IndexedMods {
  TempDir dir;
  MonitoredMod a{"ModA", dir / "A", dir / "A/dyn"};
  MonitoredMod b{"ModB", dir / "B", ""};
  MonitoredMod none{"NoStatic", dir / "C", ""};
  AssetIndex index;
  std::vector<std::string> found;

  // The layout covers an upper-case extension, a .mp3.bak that is not an MP3, a folder link whose
  // file is not reached, and a broken file link. It also has one content in two mods, one path
  // with two contents, and one path and content in both mods.
  IndexedMods() {
    writeText(dir / "A/data_static/music/Theme.mp3", "theme");
    writeText(dir / "A/data_static/b.MP3", "upper");
    writeText(dir / "A/data_static/c.mp3.bak", "backup");
    writeText(dir / "A/data_static/shared.mp3", "same");
    writeText(dir / "A/data_static/clash.mp3", "clash of A");
    writeText(dir / "A/data_static/samepath.mp3", "dup");
    writeText(dir / "elsewhere/linked.mp3", "behind a folder link");
    std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "A/data_static/linked");
    std::filesystem::create_symlink(dir / "nothing-here.mp3", dir / "A/data_static/broken.mp3");
    writeText(dir / "B/data_static/shared2.mp3", "same");
    writeText(dir / "B/data_static/clash.mp3", "clash of B");
    writeText(dir / "B/data_static/samepath.mp3", "dup");
    writeText(dir / "C/readme.txt", "no data_static here");
    index.build({a, b, none}, [this](const std::string& path) { found.push_back(path); });
  }
};

// The folder link's file is missing from the list, and mod C, lacking data_static, adds nothing.
TEST(AssetIndex, WalkFindsMp3FilesInLexicalOrder) {
  IndexedMods mods;
  const std::string& d = mods.dir.path();
  // Every MP3 found is handed on, indexed or not (the broken link cannot be hashed).
  EXPECT_EQ(mods.found, (std::vector<std::string>{
                            d + "/A/data_static/b.MP3",
                            d + "/A/data_static/broken.mp3",
                            d + "/A/data_static/clash.mp3",
                            d + "/A/data_static/music/Theme.mp3",
                            d + "/A/data_static/samepath.mp3",
                            d + "/A/data_static/shared.mp3",
                            d + "/B/data_static/clash.mp3",
                            d + "/B/data_static/samepath.mp3",
                            d + "/B/data_static/shared2.mp3",
                        }));
  // theme, upper, same, clash of A, clash of B, dup.
  EXPECT_EQ(mods.index.size(), 6u);
}

TEST(AssetIndex, LookupsByHashThenByUnambiguousPath) {
  IndexedMods mods;
  const std::string& d = mods.dir.path();
  const std::string theme = hashOf(d + "/A/data_static/music/Theme.mp3");
  const std::string same = hashOf(d + "/B/data_static/shared2.mp3");
  const std::string clashA = hashOf(d + "/A/data_static/clash.mp3");
  const std::string clashB = hashOf(d + "/B/data_static/clash.mp3");
  std::string upperTheme = theme;
  for (auto& c : upperTheme) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // A hash match wins over any path, and an unknown hash falls back to the path. Paths match
  // without regard to case. A path shared by two contents finds nothing unless a hash picks one.
  struct Case {
    std::string hash;
    std::string path;
    std::optional<std::string> fullPath;  // nullopt: not found
    std::string mod;
  } cases[] = {
      {theme, "", d + "/A/data_static/music/Theme.mp3", "ModA"},
      {upperTheme, "whatever", d + "/A/data_static/music/Theme.mp3", "ModA"},
      {"", "MUSIC/theme.MP3", d + "/A/data_static/music/Theme.mp3", "ModA"},
      {"feed", "music/Theme.mp3", d + "/A/data_static/music/Theme.mp3", "ModA"},
      {"", "b.mp3", d + "/A/data_static/b.MP3", "ModA"},
      {"", "c.mp3.bak", std::nullopt, ""},
      {"", "linked/linked.mp3", std::nullopt, ""},
      // The same content in two mods: the one walked last.
      {same, "", d + "/B/data_static/shared2.mp3", "ModB"},
      {"", "shared.mp3", d + "/A/data_static/shared.mp3", "ModA"},
      // The same path with different content: only the hashes tell them apart.
      {"", "clash.mp3", std::nullopt, ""},
      {clashA, "clash.mp3", d + "/A/data_static/clash.mp3", "ModA"},
      {clashB, "clash.mp3", d + "/B/data_static/clash.mp3", "ModB"},
      // The same path and content: one entry, the last indexed.
      {"", "samepath.mp3", d + "/B/data_static/samepath.mp3", "ModB"},
      {"", "", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto asset = mods.index.findAssetForPlayback(c.hash, c.path);
    SCOPED_TRACE(c.hash + " " + c.path);
    ASSERT_EQ(asset.has_value(), c.fullPath.has_value());
    if (!asset) continue;
    EXPECT_EQ(asset->FullPath, *c.fullPath);
    EXPECT_EQ(asset->ModName, c.mod);
    // The stored hash must equal a fresh digest of the returned file.
    EXPECT_EQ(asset->Hash, hashOf(asset->FullPath));
  }
  // RelativePath is taken below data_static and keeps the file's own case.
  EXPECT_EQ(mods.index.findAssetForPlayback(theme, "")->RelativePath, "music/Theme.mp3");
}

// Host assets do not wait for a walk: each resolve hashes the file as it is now.
TEST(AssetIndex, HostAssetsAreHashedOnEveryPlay) {
  TempDir dir;
  const MonitoredMod mod{"Host", dir / "mod", ""};
  AssetIndex index;
  writeText(dir / "mod/data_static/song.mp3", "first");
  auto first = index.resolveHostAsset(mod, dir / "mod/data_static/song.mp3");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->RelativePath, "song.mp3");
  writeText(dir / "mod/data_static/song.mp3", "second");
  // The "./" segment is normalised away, so both contents map to the same relative path.
  auto second = index.resolveHostAsset(mod, dir / "mod/data_static/./song.mp3");
  ASSERT_TRUE(second.ok());
  EXPECT_NE(second->Hash, first->Hash);
  EXPECT_EQ(second->RelativePath, "song.mp3");
  // The old content's entry stays; the path now holds two contents.
  EXPECT_TRUE(index.findAssetForPlayback(first->Hash, "").has_value());
  EXPECT_FALSE(index.findAssetForPlayback("", "song.mp3").has_value());

  writeText(dir / "outside/x.mp3", "outside");
  auto outside = index.resolveHostAsset(mod, dir / "outside/x.mp3");
  ASSERT_TRUE(outside.ok());
  // A file outside data_static still resolves; its relative path climbs out of mod/data_static
  // with "..".
  EXPECT_EQ(outside->RelativePath, "../../outside/x.mp3");

  auto missing = index.resolveHostAsset(mod, dir / "mod/data_static/gone.mp3");
  EXPECT_FALSE(missing.ok());
  // A relative path is refused by registerAssetPath.
  auto relative = index.registerAssetPath("relative/x.mp3", mod);
  EXPECT_FALSE(relative.ok());
}

}  // namespace
}  // namespace corvane
