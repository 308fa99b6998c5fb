// Where a mod's audio file names lead: below its "data_static" folder, never above.
#include <gtest/gtest.h>

#include "audio/audio_commands.h"

namespace corvane::testing {
namespace {

// Checks where mod audio path text ends up, through resolveAudioPath and the helpers beneath it. A
// parameterized suite sends each PathCase through resolveAudioPath and compares either the
// resolved path or the error message. Separate tests cover lexicalRelativePath,
// resolveRelativePath and getAudioHandle. The expected results show relative paths joined onto
// kMod's second path plus "data_static" (kBase), while absolute paths are only cleaned.
const MonitoredMod kMod{"m1", "/games/mods/m1", "/games/data/m1"};
constexpr const char* kBase = "/games/mods/m1/data_static";

struct PathCase {
  const char* requested;
  const char* expected;  // resolved path, or the error text
  // Chooses which meaning expected has: the resolved path when true, the error message when false.
  bool ok;
};

class ResolveAudioPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(ResolveAudioPath, ResolvesOrRefuses) {
  const auto& c = GetParam();
  auto resolved = resolveAudioPath(kMod, c.requested);
  if (c.ok) {
    ASSERT_TRUE(resolved.ok()) << resolved.error().message;
    EXPECT_EQ(*resolved, c.expected);
  } else {
    // On an unexpected success the message shows the path that was produced.
    ASSERT_FALSE(resolved.ok()) << *resolved;
    EXPECT_EQ(resolved.error().message, c.expected);
  }
}

constexpr const char* kRequired = "audio path is required";
constexpr const char* kEscapes = "audio path escapes the allowed mod directory";

// Each relative case is trimmed, has a leading exact "data_static/" dropped, and is then cleaned
// before the containment check. So "data_static/../secret.mp3" becomes "../secret.mp3" and
// escapes, while "music/.." cleans to nothing and counts as missing.
INSTANTIATE_TEST_SUITE_P(
    Forms, ResolveAudioPath,
    ::testing::Values(
        PathCase{"a.mp3", "/games/mods/m1/data_static/a.mp3", true},
        PathCase{"data_static/a.mp3", "/games/mods/m1/data_static/a.mp3", true},
        PathCase{"  music/b.mp3 \t", "/games/mods/m1/data_static/music/b.mp3", true},
        PathCase{"./music//b.mp3", "/games/mods/m1/data_static/music/b.mp3", true},
        PathCase{"music/../a.mp3", "/games/mods/m1/data_static/a.mp3", true},
        // Only the exact, lower-case prefix is dropped.
        PathCase{"Data_Static/a.mp3", "/games/mods/m1/data_static/Data_Static/a.mp3", true},
        PathCase{"data_staticx.mp3", "/games/mods/m1/data_static/data_staticx.mp3", true},
        PathCase{"data_static//a.mp3", "/games/mods/m1/data_static/a.mp3", true},
        // The check is on where the path ends up, not on how it is written.
        PathCase{"../data_static/a.mp3", "/games/mods/m1/data_static/a.mp3", true},
        // Absolute paths are taken as they are, only cleaned.
        PathCase{"/home/p/Music/LOUD.MP3", "/home/p/Music/LOUD.MP3", true},
        PathCase{"/a//b/./c/../d.mp3", "/a/b/d.mp3", true},
        PathCase{"../a.mp3", kEscapes, false},
        PathCase{"..", kEscapes, false},
        PathCase{"music/../../a.mp3", kEscapes, false},
        PathCase{"data_static/../secret.mp3", kEscapes, false},
        PathCase{"../data_static_other/a.mp3", kEscapes, false},
        PathCase{"../../../../../../etc/passwd", kEscapes, false},
        PathCase{"data_static/", kRequired, false},
        PathCase{".", kRequired, false},
        PathCase{"music/..", kRequired, false},
        PathCase{"   ", kRequired, false},
        PathCase{"", kRequired, false}));

// Pure path arithmetic on text. Both paths must be absolute or both relative, and a base that
// starts with ".." gets no answer. Base "a" to target "../b" climbs out of a, then up once more,
// giving "../../b".
TEST(LexicalRelativePath, MatchesPathArithmetic) {
  struct Case {
    const char* base;
    const char* target;
    const char* expected;  // nullptr: fails
  };
  const Case cases[] = {
      {"/a/b", "/a/b", "."},       {"/a/b", "/a/b/c/d", "c/d"}, {"/a/b", "/a", ".."},
      {"/a/b", "/a/x/y", "../x/y"}, {"/", "/x", "x"},            {"a/b", "a/b/c", "c"},
      {".", "x/y", "x/y"},          {"a", "../b", "../../b"},    {"/a", "b", nullptr},
      {"b", "/a", nullptr},         {"../a", "b", nullptr},
  };
  for (const auto& c : cases) {
    auto relative = lexicalRelativePath(c.base, c.target);
    if (c.expected) {
      ASSERT_TRUE(relative.ok()) << c.base << " → " << c.target;
      EXPECT_EQ(*relative, c.expected) << c.base << " → " << c.target;
    } else {
      EXPECT_FALSE(relative.ok()) << c.base << " → " << c.target;
    }
  }
}

// The plain helper returns the same two error texts: "x/../.." cleans to "..", one level above
// kBase.
TEST(ResolveRelativePath, RefusesBlankAndEscapingPaths) {
  EXPECT_EQ(*resolveRelativePath(kBase, "x/y.mp3"), "/games/mods/m1/data_static/x/y.mp3");
  EXPECT_EQ(resolveRelativePath(kBase, "").error().message, kRequired);
  EXPECT_EQ(resolveRelativePath(kBase, "x/../..").error().message, kEscapes);
}

// A non-blank id wins, and numbers or booleans become their text. A blank or null id falls back to
// the trimmed path, and with neither the handle is empty.
TEST(GetAudioHandle, IdElsePathText) {
  struct Case {
    const char* command;
    const char* handle;
  };
  const Case cases[] = {
      {R"({"id":"intro","path":"a.mp3"})", "intro"},
      {R"({"id":7,"path":"a.mp3"})", "7"},
      {R"({"id":"  ","path":" data_static/a.mp3 "})", "data_static/a.mp3"},
      {R"({"path":"a.mp3"})", "a.mp3"},
      {R"({"id":null,"path":"a.mp3"})", "a.mp3"},
      {R"({"id":true})", "true"},
      {R"({})", ""},
  };
  for (const auto& c : cases) {
    auto command = json::parse(c.command);
    ASSERT_TRUE(command);
    EXPECT_EQ(getAudioHandle(*command), c.handle) << c.command;
  }
}

}  // namespace
}  // namespace corvane::testing
