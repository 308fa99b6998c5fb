// Reading Steam's text files: line rules, the 64 KiB line limit, the quoted-pair pattern.
#include "discovery/steam_text_file.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace corvane {
namespace {

using testing::TempDir;
using testing::writeText;

// Calls next until it returns false, collecting each delivered line; a stop caused by a too-long
// line looks the same as the end of the file.
std::vector<std::string> allLines(const std::string& path) {
  SteamTextLines lines(path);
  std::vector<std::string> out;
  std::string line;
  while (lines.next(line)) out.push_back(line);
  return out;
}

struct LinesCase {
  const char* name;
  std::string content;
  std::vector<std::string> expected;
};
// Test names and failure messages show the case name, not its bytes.
void PrintTo(const LinesCase& c, std::ostream* os) { *os << c.name; }

class SteamTextLinesTest : public ::testing::TestWithParam<LinesCase> {};

TEST_P(SteamTextLinesTest, DeliversLinesUpToTheLimit) {
  TempDir dir;
  writeText(dir / "file.vdf", GetParam().content);
  EXPECT_EQ(allLines(dir / "file.vdf"), GetParam().expected);
}

// Lengths around the line limit. 65535 bytes is the longest accepted line, and a carriage return
// before the newline counts toward it: 65534 plus \r fits, 65535 plus \r does not.
const std::string k65535(65535, 'x');
const std::string k65534(65534, 'y');
const std::string k65536(65536, 'z');

// A carriage return is dropped only right before a newline or at the end of the file. Any line
// over the limit ends reading, and the lines before it are kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, SteamTextLinesTest,
    ::testing::Values(
        LinesCase{"Empty", "", {}},
        LinesCase{"NewlineEnds", "a\nb\n", {"a", "b"}},
        LinesCase{"LastLineWithoutNewline", "a\nb", {"a", "b"}},
        LinesCase{"EmptyLinesKept", "\n\na\n", {"", "", "a"}},
        LinesCase{"CarriageReturnBeforeNewlineDropped", "a\r\nb\r\n", {"a", "b"}},
        LinesCase{"OnlyOneCarriageReturnDropped", "a\r\r\n", {"a\r"}},
        LinesCase{"InnerCarriageReturnKept", "a\rb\n", {"a\rb"}},
        LinesCase{"LastLineCarriageReturnDropped", "a\r", {"a"}},
        LinesCase{"LongestLineFits", k65535 + "\nafter\n", {k65535, "after"}},
        LinesCase{"LongestLineWithCarriageReturnFits", k65534 + "\r\nafter\n", {k65534, "after"}},
        LinesCase{"LongestLastLineFits", "before\n" + k65535, {"before", k65535}},
        LinesCase{"TooLongLineEndsReading", "before\n" + k65535 + "x\nafter\n", {"before"}},
        LinesCase{"TooLongLastLineDropped", "before\n" + k65536, {"before"}},
        LinesCase{"TooLongLineWithCarriageReturn", "before\n" + k65535 + "\r\nafter\n", {"before"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A missing file is not open, and next returns false straight away.
TEST(SteamTextLines, MissingFileIsNotOpenAndHasNoLines) {
  TempDir dir;
  SteamTextLines lines(dir / "missing.vdf");
  EXPECT_FALSE(lines.isOpen());
  std::string line;
  EXPECT_FALSE(lines.next(line));
}

// Opening a folder succeeds, but reading from it delivers no lines.
TEST(SteamTextLines, FolderOpensButHasNoLines) {
  TempDir dir;
  EXPECT_TRUE(SteamTextLines(dir.path()).isOpen());
  EXPECT_TRUE(allLines(dir.path()).empty());
}

struct PatternCase {
  const char* name;
  std::string line;
  // Empty optional means no match is expected on the line.
  std::optional<std::string> expected;
};
// Test names and failure messages show the case name, not its bytes.
void PrintTo(const PatternCase& c, std::ostream* os) { *os << c.name; }

class QuotedValueAfterKeyTest : public ::testing::TestWithParam<PatternCase> {};

TEST_P(QuotedValueAfterKeyTest, MatchesLikeTheSteamFilePattern) {
  EXPECT_EQ(quotedValueAfterKey(GetParam().line, "path"), GetParam().expected);
}

// Between the quoted key and the quoted value there must be at least one space, tab, form feed,
// carriage return or newline; a vertical tab does not count. The value must be non-empty and
// closed. The pair may sit anywhere on the line, and the first complete pair wins, even one
// following a failed pair.
INSTANTIATE_TEST_SUITE_P(
    Cases, QuotedValueAfterKeyTest,
    ::testing::Values(
        PatternCase{"Tabs", "\t\t\"path\"\t\t\"/games/lib\"", "/games/lib"},
        PatternCase{"OneSpace", "\"path\" \"/a\"", "/a"},
        PatternCase{"FormFeedCarriageReturnNewline", "\"path\"\f\r\n \"/a\"", "/a"},
        PatternCase{"VerticalTabIsNotSpace", "\"path\"\v\"/a\"", std::nullopt},
        PatternCase{"NoSpace", "\"path\"\"/a\"", std::nullopt},
        PatternCase{"UnquotedKey", "\tpath\t\t\"/a\"", std::nullopt},
        PatternCase{"KeyIsCaseSensitive", "\"Path\" \"/a\"", std::nullopt},
        PatternCase{"EmptyValue", "\"path\" \"\"", std::nullopt},
        PatternCase{"UnclosedValue", "\"path\" \"/a", std::nullopt},
        PatternCase{"AnywhereOnTheLine", "junk\"path\" \"/a\" more", "/a"},
        PatternCase{"FirstPairWins", "\"path\" \"/a\" \"path\" \"/b\"", "/a"},
        PatternCase{"LaterPairAfterFailedOne", "\"path\"\"/a\" \"path\" \"/b\"", "/b"},
        PatternCase{"KeyRightAfterKey", "\"path\"\"path\" \"/b\"", "/b"},
        PatternCase{"BackslashesKeptAsWritten", "\"path\" \"C:\\\\Steam\"", "C:\\\\Steam"},
        PatternCase{"SpacesInsideValue", "\"path\" \" /a b \"", " /a b "},
        PatternCase{"OtherKey", "\"label\" \"/a\"", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(QuotedValueAfterKey, OtherKeysUseTheSamePattern) {
  // The key is a parameter: the same pattern finds installdir, and asking for path on that line
  // finds nothing.
  EXPECT_EQ(quotedValueAfterKey("\t\"installdir\"\t\t\"Trailmakers\"", "installdir"), "Trailmakers");
  EXPECT_EQ(quotedValueAfterKey("\t\"installdir\"\t\t\"Trailmakers\"", "path"), std::nullopt);
}

TEST(FoldDoubledBackslashes, EachPairBecomesOneLeftToRight) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"/plain/path", "/plain/path"},
      {"C:\\\\Games\\\\Steam", "C:\\Games\\Steam"},
      {"a\\b", "a\\b"},
      {"a\\\\\\b", "a\\\\b"},
      {"a\\\\\\\\b", "a\\\\b"},
      {"trailing\\\\", "trailing\\"},
  };
  // Pairs are folded left to right, so three backslashes become two and four become two.
  for (const auto& [input, expected] : cases) EXPECT_EQ(foldDoubledBackslashes(input), expected) << input;
}

}  // namespace
}  // namespace corvane
