// The JSON rules every file and message Corvane writes relies on.
#include "common/json.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>

#include "child_process.h"
#include "temp_dir.h"

namespace corvane::json {
namespace {

// --- compactRaw -------------------------------------------------------------

struct CompactCase {
  // Shown by SCOPED_TRACE to name the failing case.
  const char* name;
  std::string input;
  std::string expected;
};

TEST(CompactRaw, RemovesWhitespaceAndEscapesOnlyInsideStrings) {
  const CompactCase cases[] = {
      {"whitespace between tokens", " \t\r\n{ \"a\" :\n[ 1 ,\t2 ] , \"b\" : { } }\n ", R"({"a":[1,2],"b":{}})"},
      {"key order kept", R"({"b": 1, "a": 2, "B": 3})", R"({"b":1,"a":2,"B":3})"},
      {"whitespace inside strings kept", R"([" a  b ", "\t"])", R"([" a  b ","\t"])"},
      {"html characters escaped", R"("<b>&amp;</b>")", R"("\u003cb\u003e\u0026amp;\u003c/b\u003e")"},
      {"html characters in keys escaped", R"({"a<b": 1})", R"({"a\u003cb":1})"},
      {"line separator escaped", "\"a\xE2\x80\xA8" "b\"", R"("a\u2028b")"},
      {"paragraph separator escaped", "\"\xE2\x80\xA9\"", R"("\u2029")"},
      {"other three-byte characters kept", "\"\xE2\x80\xA7\xE2\x82\xAC\"", "\"\xE2\x80\xA7\xE2\x82\xAC\""},
      {"existing escapes kept", R"("\u003c \/ \n \" \\ \uD83D\uDE00 \u00e9")",
       R"("\u003c \/ \n \" \\ \uD83D\uDE00 \u00e9")"},
      {"number spellings kept", "[1.0, 1E+3, -0, 1e-7, 0.10, 12345678901234567890123, -1.5e300]",
       "[1.0,1E+3,-0,1e-7,0.10,12345678901234567890123,-1.5e300]"},
      {"UTF-8 kept byte for byte", "\"h\xC3\xA9llo \xF0\x9F\x98\x80 \xE4\xB8\xAD\"",
       "\"h\xC3\xA9llo \xF0\x9F\x98\x80 \xE4\xB8\xAD\""},
      {"invalid UTF-8 inside a string replaced", "\"a\xFF\xC3\" ", R"("a\ufffd\ufffd")"},
      {"truncated and overlong sequences replaced", "[\"\xE2\x82\", \"\xC0\xAF\", \"\xED\xA0\x80\"]",
       R"(["\ufffd\ufffd","\ufffd\ufffd","\ufffd\ufffd\ufffd"])"},
      {"literals", "[ true , false , null ]", "[true,false,null]"},
      {"scalar at top level", "  42  ", "42"},
      {"string at top level", " \"x\" ", "\"x\""},
      {"DEL and high ASCII symbols kept", "\"\x7F~\"", "\"\x7F~\""},
      {"nested containers", R"([ [ [ ] ] , { "a" : { "b" : [ { } ] } } ])", R"([[[]],{"a":{"b":[{}]}}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = compactRaw(c.input);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result, c.expected);
  }
}

// Every failure message starts with "invalid JSON: ". The empty input, trailing data, raw control
// characters in strings, number forms that strict JSON refuses and nesting 600 levels deep are all
// refused.
TEST(CompactRaw, RejectsInvalidJsonWithAClearError) {
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"blank", "  \n "},
      {"unclosed object", "{"},
      {"trailing comma in array", "[1,]"},
      {"trailing comma in object", R"({"a":1,})"},
      {"single quotes", "{'a':1}"},
      {"missing colon", R"({"a" 1})"},
      {"unquoted key", "{a:1}"},
      {"leading zero", "01"},
      {"bare decimal point", "1."},
      {"missing integer part", ".5"},
      {"plus sign", "+1"},
      {"lone minus", "-"},
      {"empty exponent", "1e"},
      {"NaN", "NaN"},
      {"Infinity", "-Infinity"},
      {"broken literal", "tru"},
      {"capitalised literal", "True"},
      {"unterminated string", "\"abc"},
      {"raw control character in string", "\"a\x01" "b\""},
      {"raw newline in string", "\"a\nb\""},
      {"invalid escape", R"("\x41")"},
      {"short unicode escape", R"("\u12")"},
      {"non-hex unicode escape", R"("\u12G4")"},
      {"escape at end", "\"\\"},
      {"trailing garbage", "[1] x"},
      {"two values", "{} {}"},
      {"extra closing bracket", "[1]]"},
      {"extra closing brace", R"({"a":1}})"},
      {"two strings", R"("a" "b")"},
      {"missing comma", "[1 2]"},
      {"mismatched brackets", "[1}"},
      {"NUL after value", std::string("1\0", 2)},
      {"nested far too deep", std::string(600, '[') + std::string(600, ']')},
  };
  for (const auto& [name, input] : cases) {
    SCOPED_TRACE(name);
    auto result = compactRaw(input);
    // The streamed *result is evaluated only when the assertion fails, that is when result holds a
    // value, so the dereference is valid.
    ASSERT_FALSE(result) << "accepted as " << *result;
    EXPECT_EQ(result.error().message.rfind("invalid JSON: ", 0), 0u) << result.error().message;
  }
  // Offsets count from 0, so in "[1] x" the bytes '[', '1', ']' and ' ' take 0 to 3 and the stray
  // 'x' sits at 4.
  auto trailing = compactRaw("[1] x");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().message, "invalid JSON: unexpected data after the value at offset 4");
}

// Compacting compact output changes nothing, and both texts parse to equal values, so the escapes
// added for '<' or the separators never change the meaning.
TEST(CompactRaw, CompactOutputIsAFixedPointAndParsesToTheSameValue) {
  const std::string inputs[] = {
      R"({ "a" : [ 1.50 , "x<y>&z" ] , "b" : null })",
      "\"\xE2\x80\xA8 \xE2\x80\xA9\"",
      R"([ {"k":"\u0041"} , -0.0 , 1E5 ])",
  };
  for (const auto& input : inputs) {
    auto once = compactRaw(input);
    ASSERT_TRUE(once);
    auto twice = compactRaw(*once);
    ASSERT_TRUE(twice);
    EXPECT_EQ(*twice, *once);
    EXPECT_EQ(parse(*once), parse(input)) << input;
  }
}

// --- decodeRawArray / encodeRawArray ---------------------------------------

TEST(DecodeRawArray, SplitsElementsCompactlyInOrder) {
  // decodeRawArray splits one top-level array into its elements, each compacted by the same rules
  // as compactRaw. An empty array gives no elements.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"[]", {}},
      {"  [ \n ]  ", {}},
      {R"([ 1 , "a<" , {"k" : [ ] , "j":1.0} , null ])", {"1", R"("a\u003c")", R"({"k":[],"j":1.0})", "null"}},
      {R"([[1, 2], [ ]])", {"[1,2]", "[]"}},
      {"\n[\"\xE2\x80\xA8\"]\n", {R"("\u2028")"}},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    auto result = decodeRawArray(input);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result, expected);
  }
}

// Anything but exactly one complete array is refused, including a string that merely contains
// "[]", empty or trailing elements, a second value, trailing text and a raw control character
// inside an element.
TEST(DecodeRawArray, RejectsEverythingButOneArray) {
  const std::string cases[] = {"", "  ", "{}", "1", "\"[]\"", "[1,2", "[1] [2]", "[,]", "[1,,2]", "[1,]", "[1}",
                               "[] x", "[\"a\x01\"]"};
  for (const auto& input : cases) {
    SCOPED_TRACE(input);
    auto result = decodeRawArray(input);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message.rfind("invalid JSON: ", 0), 0u) << result.error().message;
  }
}

// Places the element texts between brackets, separated by commas, with no spaces. An empty list
// gives "[]".
TEST(EncodeRawArray, JoinsElementsWithCommas) {
  EXPECT_EQ(encodeRawArray({}), "[]");
  EXPECT_EQ(encodeRawArray({"1"}), "[1]");
  EXPECT_EQ(encodeRawArray({R"({"a":1})", "[]", "\"x\""}), R"([{"a":1},[],"x"])");
}

// --- dump -------------------------------------------------------------------

TEST(Dump, WritesSortedKeysNumbersAndSafeStrings) {
  const std::pair<Value, std::string> cases[] = {
      {Value::object({{"b", 1}, {"a", 2}, {"B", 3}, {"\xC3\xA9", 4}, {"_", 5}}), R"({"B":3,"_":5,"a":2,"b":1,"é":4})"},
      {Value::object(), "{}"},
      {Value::array(), "[]"},
      {Value(nullptr), "null"},
      {Value::array({true, false, nullptr}), "[true,false,null]"},
      {Value(42), "42"},
      {Value(-7), "-7"},
      {Value(std::numeric_limits<int64_t>::max()), "9223372036854775807"},
      {Value(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Value(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Value(1.0), "1"},
      {Value(0.5), "0.5"},
      {Value(-0.0), "0"},
      {Value(1e21), "1e+21"},
      {Value(1e-7), "1e-7"},
      {Value(123456789012345680000.0), "123456789012345680000"},
      {Value(std::nan("")), "null"},
      {Value(std::numeric_limits<double>::infinity()), "null"},
      {Value("<a href=\"x\">&</a>"), R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {Value("\xE2\x80\xA8|\xE2\x80\xA9"), R"("\u2028|\u2029")"},
      {Value(std::string("\x01\x1f\b\f\n\r\t\\\"/\x7f", 11)), "\"\\u0001\\u001f\\b\\f\\n\\r\\t\\\\\\\"/\x7f\""},
      {Value(std::string("nul\0x", 5)), R"("nul\u0000x")"},
      {Value("ok \xC3\xA9 \xF0\x9F\x98\x80"), "\"ok \xC3\xA9 \xF0\x9F\x98\x80\""},
      {Value("bad \xFF end"), R"("bad \ufffd end")"},
      {Value("cut \xE2\x82"), R"("cut \ufffd\ufffd")"},
      {Value("overlong \xC0\xAF"), R"("overlong \ufffd\ufffd")"},
      {Value("surrogate \xED\xA0\x80"), R"("surrogate \ufffd\ufffd\ufffd")"},
      {Value("beyond \xF4\x90\x80\x80"), R"("beyond \ufffd\ufffd\ufffd\ufffd")"},
      {Value("lone continuation \x80"), R"("lone continuation \ufffd")"},
      {Value::object({{"k<", Value::array({1.5, "x&y", Value::object({{"z", 0}})})}}),
       R"({"k\u003c":[1.5,"x\u0026y",{"z":0}]})"},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(expected);
    EXPECT_EQ(dump(value), expected);
  }
}

// Keys added after construction go through the same repair as string values.
TEST(Dump, InvalidUtf8InKeysIsReplacedToo) {
  Value object = Value::object();
  object["k\xFF"] = 1;
  EXPECT_EQ(dump(object), R"({"k\ufffd":1})");
}

// Both writers must round-trip through parse for escaped text, tiny, huge and negative numbers and
// nested objects.
TEST(Dump, OutputParsesBackToTheSameValue) {
  Value value = Value::object({{"s", "a<b>&c\xE2\x80\xA8"},
                               {"n", Value::array({0.1, -2.5e-9, 1e300, 42, -1})},
                               {"o", Value::object({{"x", nullptr}, {"y", true}})}});
  EXPECT_EQ(parse(dump(value)), value);
  EXPECT_EQ(parse(dumpIndented(value)), value);
}

// Expects two spaces per level, sorted keys, a ": " after each key, and empty containers kept on
// one line as {} or []. A scalar is written with no indentation at all.
TEST(DumpIndented, UsesTwoSpacesAndKeepsEmptyContainersShort) {
  Value value = Value::object({{"b", Value::object()}, {"a", Value::array({1, Value::array()})}, {"c", "<"}});
  EXPECT_EQ(dumpIndented(value), "{\n  \"a\": [\n    1,\n    []\n  ],\n  \"b\": {},\n  \"c\": \"\\u003c\"\n}");
  EXPECT_EQ(dumpIndented(Value(3)), "3");
}

// --- formatNumber -----------------------------------------------------------

TEST(FormatNumber, FollowsNumberToStringLayout) {
  // formatNumber writes fixed notation from 1e-6 up to just below 1e21, and exponent form outside
  // that range, with no padded exponent digits, so 1e-7 is "1e-7" and 1e21 is "1e+21". Digits are
  // the shortest that round-trip, so 2^64 prints as 18446744073709552000. Both zeros give "0", and
  // non-finite values give "null".
  const std::pair<double, const char*> cases[] = {
      {0.0, "0"},
      {-0.0, "0"},
      {1.0, "1"},
      {-1.5, "-1.5"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {100.0, "100"},
      {123.456, "123.456"},
      {0.000001, "0.000001"},
      {0.0000012, "0.0000012"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {-1e-7, "-1e-7"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.2345e21, "1.2345e+21"},
      {9007199254740992.0, "9007199254740992"},
      {9007199254740994.0, "9007199254740994"},
      {18446744073709551616.0, "18446744073709552000"},
      {123456789012345680000.0, "123456789012345680000"},
      {5e-324, "5e-324"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::nan(""), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(expected);
    EXPECT_EQ(formatNumber(value), expected);
  }
}

// Splits PATH on ':', skips empty entries, and reports whether some directory holds an executable
// named node.
bool nodeAvailable() {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && ::access((dir + "/node").c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Node's Number#toString is the reference for the ECMAScript layout of shortest digits.
TEST(FormatNumber, MatchesNodeNumberToString) {
  // Without node there is nothing to compare against, so the test is skipped rather than failed.
  if (!nodeAvailable()) GTEST_SKIP() << "node is not installed";

  // Hand-picked values sit on the layout switches at 1e21 and 1e-7, among the repeating fractions,
  // and at the subnormal and largest doubles.
  std::vector<double> values = {1e21,   1e-7,  1e-6,  9.999999999999999e20, 999999999999999900000.0,
                                0.1 + 0.2, 1 / 3.0, 2.0 / 3.0, 5e-324, -5e-324,
                                4.9406564584124654e-324 * 3, 2.2250738585072009e-308, 1.7976931348623157e308};
  // Covers 1e-30 to 1e30 on both sides of each layout switch, with exact, negative and
  // non-terminating mantissas.
  for (int exponent = -30; exponent <= 30; ++exponent) {
    values.push_back(std::pow(10.0, exponent));
    values.push_back(-1.5 * std::pow(10.0, exponent));
    values.push_back(7.0 / 3.0 * std::pow(10.0, exponent));
  }
  // From 2^50 to 2^70, integers pass 2^53, where doubles skip odd values and shortest digits start
  // replacing low digits with zeros.
  for (int shift = 50; shift <= 70; ++shift) {
    double power = std::ldexp(1.0, shift);
    values.insert(values.end(), {power, power + 2, power * 3 + 4096, -power});
  }
  // A fixed seed keeps the list the same on every run, so any mismatch can be repeated.
  std::mt19937_64 random(20240521);
  for (int i = 0; i < 4000; ++i) {
    // Random bit patterns reach every exponent. NaN and infinity are left out because formatNumber
    // writes null for them while String() in Node writes a word.
    double bits = std::bit_cast<double>(random());
    if (std::isfinite(bits)) values.push_back(bits);
  }
  std::uniform_real_distribution<double> everyday(-1e6, 1e6);
  for (int i = 0; i < 1000; ++i) values.push_back(everyday(random));
  for (int i = 0; i < 500; ++i) values.push_back(static_cast<double>(random() % 100000) / 1000.0);
  for (int i = 0; i < 200; ++i) {
    // Keeping only the low 52 fraction bits clears the sign and exponent, so each value is zero or
    // subnormal.
    values.push_back(std::bit_cast<double>(random() & 0x000FFFFFFFFFFFFFull));  // subnormal
  }

  testing::TempDir dir;
  std::string input;
  // Each double is passed as its bit pattern in decimal, so no formatting on this side shapes what
  // Node sees. The script rebuilds the exact double through DataView.
  for (double value : values) input += std::to_string(std::bit_cast<uint64_t>(value)) + "\n";
  testing::writeText(dir / "bits.txt", input);
  // For each non-empty line, the script sets the 64 bits, reads them back as a float64, and writes
  // String(value) on a line of its own, keeping the input order.
  const char* script =
      "const fs = require('fs');"
      "const view = new DataView(new ArrayBuffer(8));"
      "const out = [];"
      "for (const line of fs.readFileSync(process.argv[1], 'utf8').split('\\n')) {"
      "  if (!line) continue;"
      "  view.setBigUint64(0, BigInt(line));"
      "  out.push(String(view.getFloat64(0)));"
      "}"
      "fs.writeFileSync(process.argv[2], out.join('\\n') + '\\n');";
  testing::ProcessOptions options;
  options.argv = {"node", "-e", script, dir / "bits.txt", dir / "node.txt"};
  testing::ChildProcess node(std::move(options));
  // A nonzero exit, or no exit within 60 seconds, fails the test with Node's output.
  auto status = node.waitExit(std::chrono::seconds(60));
  ASSERT_EQ(status, 0) << node.output();

  // Node's lines match the values one to one and in order, since no input line is empty.
  std::stringstream expected(testing::readText(dir / "node.txt"));
  size_t mismatches = 0;
  for (double value : values) {
    std::string line;
    ASSERT_TRUE(std::getline(expected, line));
    std::string ours = formatNumber(value);
    // Only the first ten mismatches are reported in detail, while the count covers them all.
    if (ours != line && ++mismatches <= 10) {
      ADD_FAILURE() << "bits " << std::bit_cast<uint64_t>(value) << ": ours " << ours << ", node " << line;
    }
  }
  EXPECT_EQ(mismatches, 0u) << "of " << values.size();
}

// --- parse ------------------------------------------------------------------

TEST(Parse, AcceptsOneValueAndRejectsTrailingText) {
  // Whitespace around the single value is allowed, but any other text after it, the empty text or
  // a trailing comma is refused.
  EXPECT_EQ(parse(" {\"a\": 1} \n"), Value::object({{"a", 1}}));
  EXPECT_FALSE(parse("{\"a\": 1} x"));
  EXPECT_FALSE(parse(""));
  EXPECT_FALSE(parse("[1,]"));
  // The explicit length 18 keeps the NUL and the text after it inside the view.
  EXPECT_FALSE(parse(std::string_view("{\"a\": 1}\0 not JSON", 18)));  // a NUL byte ends no JSON text
}

TEST(Parse, RepairsInvalidUtf8AndUnpairedSurrogatesInStrings) {
  // Invalid bytes and unpaired surrogate escapes each become the replacement character. A high
  // surrogate followed by a low one combines into one character. A backslash escaped before "u"
  // leaves literal text, not a surrogate.
  const std::pair<std::string, std::string> cases[] = {
      {"\"a\xFF" "b\"", "a\xEF\xBF\xBD" "b"},
      {"\"\xE2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"("x\ud800y")", "x\xEF\xBF\xBDy"},
      {R"("\udc00")", "\xEF\xBF\xBD"},
      {R"("\ud800\ud800")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\\ud800")", "\\ud800"},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    auto value = parse(input);
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, Value(expected));
  }
  // An invalid byte inside one member's string does not keep the other members from being read.
  auto object = parse("{\"channel\": \"chat\", \"text\": \"caf\xE9\"}");
  ASSERT_TRUE(object);
  EXPECT_EQ((*object)["channel"], "chat");
  // Repair never makes invalid syntax valid.
  EXPECT_FALSE(parse("[\xFF]"));
}

// --- nesting depth ----------------------------------------------------------

std::string nested(int levels, const std::string& inner = "1") {
  // Alternates an array at even levels with an object keyed "k" at odd levels, then closes in
  // reverse. For example, nested(3) gives [{"k":[1]}].
  std::string text;
  for (int i = 0; i < levels; ++i) text += (i % 2 ? "{\"k\":" : "[");
  text += inner;
  for (int i = levels - 1; i >= 0; --i) text += (i % 2 ? "}" : "]");
  return text;
}

// Each reader accepts 64 levels and refuses 65 with the same message. The 50000-level text checks
// that very deep input is refused the same way.
TEST(NestingDepth, EveryReaderTakesSixtyFourLevelsAndRefusesMore) {
  ASSERT_EQ(kMaxNestingDepth, 64);
  for (int levels : {64, 65, 50000}) {
    SCOPED_TRACE(levels);
    const bool fits = levels <= kMaxNestingDepth;
    const std::string text = nested(levels);
    auto compact = compactRaw(text);
    EXPECT_EQ(compact.ok(), fits);
    if (!fits) {
      EXPECT_EQ(compact.error().message, "invalid JSON: nesting deeper than 64 levels");
    }
    EXPECT_EQ(parse(text).has_value(), fits);
    // Array elements count on their own.
    EXPECT_EQ(decodeRawArray("[0," + text + "]").ok(), fits);
    Value member;
    // The depth is counted from the member's value, so the enclosing object does not add a level,
    // just as the array around an element does not.
    RecordReader reader("{\"v\":" + text + "}");
    reader.value("v", member);
    EXPECT_EQ(!reader.error(), fits);
  }
}

// decodeRawArrayDroppingDeep leaves out only elements deeper than the limit, counts them, and
// keeps the rest compacted. 1e999 survives because elements are not decoded into numbers. Brackets
// and quotes inside a string in the 65-level element do not upset the bracket matching, and the
// 64-level element is kept.
TEST(DecodeRawArrayDroppingDeep, LeavesOutOnlyTheElementsNestedTooDeep) {
  const std::string text = "[1, " + nested(50000) + ", {\"v\": 1e999}, " + nested(65, "\"]}\\\"[{\"") + ", " +
                           nested(64) + ", \"<\"]";
  auto result = decodeRawArrayDroppingDeep(text);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->droppedTooDeep, 2u);
  EXPECT_EQ(result->elements, (std::vector<std::string>{"1", R"({"v":1e999})", *compactRaw(nested(64)), R"("\u003c")"}));

  // What is dropped is still checked for brackets that pair and strings that end.
  for (const std::string& broken : {"[" + nested(70).substr(0, 150) + "]", "[" + std::string(70, '[') + "}" + "]",
                                    "[" + std::string(70, '[') + "\"x" + std::string(70, ']') + "]"}) {
    EXPECT_FALSE(decodeRawArrayDroppingDeep(broken));
    EXPECT_FALSE(decodeRawArray(broken));
  }
}

// --- RecordReader -----------------------------------------------------------

struct Envelope {
  // These defaults are values no input below sets, so a field the reader left alone can be told
  // apart.
  int64_t lastEventId = -1;
  double volume = -1;
  bool enabled = false;
  std::string code = "unset";
  std::vector<std::string> messages;
};

// Reads every field in turn whatever happens to earlier ones, then returns the first error, if
// any.
Status readEnvelope(std::string_view text, Envelope& out) {
  RecordReader reader(text);
  reader.int64("last_event_id", out.lastEventId);
  reader.float64("volume", out.volume);
  reader.boolean("enabled", out.enabled);
  reader.string("session_code", out.code);
  reader.rawArray("messages", out.messages);
  return reader.error();
}

// Keys match regardless of case, and members nobody asks for, even nested ones, cause no error.
TEST(RecordReader, MatchesKeysIgnoringCaseAndIgnoresUnknownKeys) {
  Envelope envelope;
  auto error = readEnvelope(
      R"({"LAST_EVENT_ID": 12, "Volume": 0.25, "eNaBlEd": true, "Session_Code": "ABCDE", "other": {"x": [1]}})",
      envelope);
  ASSERT_FALSE(error) << error->message;
  EXPECT_EQ(envelope.lastEventId, 12);
  EXPECT_EQ(envelope.volume, 0.25);
  EXPECT_TRUE(envelope.enabled);
  EXPECT_EQ(envelope.code, "ABCDE");
}

// The key spelled exactly as asked wins over the other case variants, whatever their position.
TEST(RecordReader, PrefersTheExactKey) {
  int64_t value = 0;
  RecordReader reader(R"({"KEY": 1, "key": 2, "Key": 3})");
  reader.int64("key", value);
  EXPECT_EQ(value, 2);
}

// A null value, or a missing member, leaves the target at its default and is not an error.
TEST(RecordReader, NullAndMissingLeaveDefaults) {
  Envelope envelope;
  auto error = readEnvelope(R"({"last_event_id": null, "volume": null, "messages": null})", envelope);
  ASSERT_FALSE(error);
  EXPECT_EQ(envelope.lastEventId, -1);
  EXPECT_EQ(envelope.volume, -1);
  EXPECT_FALSE(envelope.enabled);
  EXPECT_EQ(envelope.code, "unset");
  EXPECT_TRUE(envelope.messages.empty());
}

// int64 accepts only JSON integer tokens within int64, so "1.0" and "1e3" are refused, unlike
// getInt64Value. On refusal the target keeps its earlier 7, and the error message mentions the
// key.
TEST(RecordReader, IntegerFieldsTakeOnlyIntegers) {
  const std::pair<const char*, std::optional<int64_t>> cases[] = {
      {"0", 0},
      {"-0", 0},
      {"42", 42},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"9223372036854775808", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"1.5", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"\"12\"", std::nullopt},
      {"true", std::nullopt},
      {"[1]", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    int64_t value = 7;
    RecordReader reader(std::string(R"({"n": )") + text + "}");
    reader.int64("n", value);
    if (expected) {
      EXPECT_FALSE(reader.error());
      EXPECT_EQ(value, *expected);
    } else {
      ASSERT_TRUE(reader.error());
      EXPECT_NE(reader.error()->message.find("n"), std::string::npos);
      EXPECT_EQ(value, 7);
    }
  }
}

// The typed readers do not convert: a quoted number is not a float, 1 is not a boolean, and a
// number or an object is not a string. Integers are accepted as floats.
TEST(RecordReader, OtherFieldsRefuseTheWrongType) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case floats[] = {{"1", true}, {"1.5", true}, {"1e3", true}, {"\"1.5\"", false}, {"false", false}};
  for (const auto& c : floats) {
    double value = 0;
    RecordReader reader(std::string(R"({"v": )") + c.text + "}");
    reader.float64("v", value);
    EXPECT_EQ(!reader.error(), c.ok) << c.text;
  }
  const Case booleans[] = {{"true", true}, {"false", true}, {"1", false}, {"\"true\"", false}};
  for (const auto& c : booleans) {
    bool value = false;
    RecordReader reader(std::string(R"({"v": )") + c.text + "}");
    reader.boolean("v", value);
    EXPECT_EQ(!reader.error(), c.ok) << c.text;
  }
  const Case strings[] = {{"\"x\"", true}, {"5", false}, {"{}", false}};
  for (const auto& c : strings) {
    std::string value;
    RecordReader reader(std::string(R"({"v": )") + c.text + "}");
    reader.string("v", value);
    EXPECT_EQ(!reader.error(), c.ok) << c.text;
  }
}

// The "volume" failure comes after "last_event_id" and is not what is reported. Fields after a
// failure are still read.
TEST(RecordReader, KeepsTheFirstErrorAndStillReadsOtherFields) {
  Envelope envelope;
  auto error = readEnvelope(R"({"last_event_id": "7", "volume": "x", "session_code": "OK"})", envelope);
  ASSERT_TRUE(error);
  EXPECT_NE(error->message.find("last_event_id"), std::string::npos) << error->message;
  EXPECT_EQ(envelope.code, "OK");
}

// Trailing text, a second object, an array, empty text, null and an unclosed object are all
// errors. Whitespace around a single object is fine.
TEST(RecordReader, TheBodyMustBeExactlyOneObject) {
  const std::string cases[] = {R"({"last_event_id": 1} x)", R"({"last_event_id": 1}{})", "[1]", "", "null",
                               R"({"last_event_id": 1)"};
  for (const auto& text : cases) {
    Envelope envelope;
    EXPECT_TRUE(readEnvelope(text, envelope)) << text;
  }
  Envelope envelope;
  EXPECT_FALSE(readEnvelope(" {\"last_event_id\": 1}\n\t ", envelope));
  EXPECT_EQ(envelope.lastEventId, 1);
}

// rawArray keeps each element's spelling and escapes but compacts and escapes it like compactRaw.
// The key matches regardless of case but only at the top level, and escapes in a key are decoded
// before matching. Of two exact duplicates, the later one is read. A member that is an object
// rather than an array is an error.
TEST(RecordReader, RawArrayKeepsOriginalSpellings) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {R"({"messages": [ {"b": 1.50, "a": "x<y"} , 1E3, "\u00e9" ]})", {R"({"b":1.50,"a":"x\u003cy"})", "1E3", R"("\u00e9")"}},
      {R"({"Messages": [1.0], "other": [2.0]})", {"1.0"}},
      {R"({"other": {"messages": [9]}, "MESSAGES": [ -0.0 ]})", {"-0.0"}},
      {R"({"messages": [1.0], "messages": [2.0]})", {"2.0"}},
      {R"({"mess\u0061ges": [3.0]})", {"3.0"}},
      {R"({"messages": []})", {}},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    Envelope envelope;
    auto error = readEnvelope(text, envelope);
    ASSERT_FALSE(error) << error->message;
    EXPECT_EQ(envelope.messages, expected);
  }
  Envelope envelope;
  EXPECT_TRUE(readEnvelope(R"({"messages": {"a": 1}})", envelope));
}

// Members are decoded only when read, and elements are only compacted, so a number out of range
// fails only when float64 asks for it.
TEST(RecordReader, OnlyTheMembersReadAreDecoded) {
  // A number beyond double range, inside an element or in a member nobody reads, fails nothing.
  RecordReader reader(R"({"messages": [{"v": 1e999}, {"v": 1}], "other": -1e999, "last_event_id": 4})");
  std::vector<std::string> messages;
  int64_t id = 0;
  reader.rawArray("messages", messages);
  reader.int64("last_event_id", id);
  EXPECT_FALSE(reader.error()) << reader.error()->message;
  EXPECT_EQ(messages, (std::vector<std::string>{R"({"v":1e999})", R"({"v":1})"}));
  EXPECT_EQ(id, 4);
  double other = 0;
  reader.float64("other", other);
  EXPECT_TRUE(reader.error());

  // An element nested too deep fails the array, unless the caller takes the count.
  const std::string deep = R"({"messages": [1, )" + nested(50000) + "]}";
  RecordReader strict(deep);
  strict.rawArray("messages", messages);
  EXPECT_TRUE(strict.error());
  RecordReader counting(deep);
  size_t dropped = 0;
  // Passing a count pointer makes rawArray drop deep elements and count them instead of failing.
  counting.rawArray("messages", messages, &dropped);
  EXPECT_FALSE(counting.error());
  EXPECT_EQ(dropped, 1u);
  EXPECT_EQ(messages, std::vector<std::string>{"1"});
}

// A reader over a parsed Value matches keys the same way. Its elements are written by the dump
// rules, since the original spellings are gone.
TEST(RecordReader, ReadsAValueWeAlreadyHold) {
  Value object = Value::object({{"Last_Event_Id", 5}, {"messages", Value::array({1.5, "a"})}});
  RecordReader reader(object);
  int64_t id = 0;
  std::vector<std::string> messages;
  reader.int64("last_event_id", id);
  reader.rawArray("messages", messages);
  EXPECT_FALSE(reader.error());
  EXPECT_EQ(id, 5);
  EXPECT_EQ(messages, (std::vector<std::string>{"1.5", "\"a\""}));

  Value nested;
  RecordReader another(R"({"Payload": {"x": [1, 2]}})");
  another.value("payload", nested);
  EXPECT_EQ(nested, Value::object({{"x", Value::array({1, 2})}}));
}

}  // namespace
}  // namespace corvane::json
