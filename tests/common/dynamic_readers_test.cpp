// The lenient field readers: what each gives for every kind of value a mod may send.
#include "common/dynamic_readers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace corvane {
namespace {

using json::Value;

// A reader input: absent (no key) or a JSON value.
struct Input {
  // Shown by SCOPED_TRACE so a failing row names its case.
  const char* name;
  // nullopt stands for a key that is not there at all, as distinct from a JSON null.
  std::optional<Value> value;
  // Hands the readers nullptr for an absent key, or the address of the held Value. The pointer
  // lives only as long as this Input, which the loops keep alive for the call.
  const Value* pointer() const { return value ? &*value : nullptr; }
};

// One spelling of the absent case shared by every table below.
const std::optional<Value> kAbsent = std::nullopt;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// getStringValue gives "" for an absent key and for null, trims strings at both ends, writes
// booleans as words, integers with all their digits, and doubles in shortest round-trip digits
// with an exponent once the decimal exponent reaches 6 or falls below -4. So 999999.0 stays
// "999999" but 1e6 becomes "1e+06", and 0.0001 is fixed but 0.00001 is "1e-05". Text parsed as
// "1000000" is an integer and keeps its digits. Containers come out as compact JSON with sorted
// keys and '<' escaped.
TEST(GetStringValue, TrimsStringsAndRendersOtherValues) {
  const std::pair<Input, std::string> cases[] = {
      {{"absent", kAbsent}, ""},
      {{"null", Value(nullptr)}, ""},
      {{"plain", Value("hello")}, "hello"},
      {{"blanks around", Value("  hello world \t\r\n")}, "hello world"},
      {{"unicode blanks around", Value("\xC2\xA0\xE3\x80\x80x y\xE2\x80\xA8\xE2\x80\x89")}, "x y"},
      {{"only blanks", Value(" \t ")}, ""},
      {{"non-space UTF-8 kept", Value(" \xC3\xA9t\xC3\xA9 ")}, "\xC3\xA9t\xC3\xA9"},
      {{"true", Value(true)}, "true"},
      {{"false", Value(false)}, "false"},
      {{"integer 7", Value(7)}, "7"},
      {{"negative integer", Value(-3)}, "-3"},
      {{"large integer", Value(int64_t{1700000000123})}, "1700000000123"},
      {{"unsigned beyond int64", Value(std::numeric_limits<uint64_t>::max())}, "18446744073709551615"},
      {{"double 7", Value(7.0)}, "7"},
      {{"double 42", Value(42.0)}, "42"},
      {{"one and a half", Value(1.5)}, "1.5"},
      {{"one million", Value(1e6)}, "1e+06"},
      {{"just under a million", Value(999999.0)}, "999999"},
      {{"seven digits", Value(1234567.0)}, "1.234567e+06"},
      {{"fraction with six integer digits", Value(123456.5)}, "123456.5"},
      {{"1e-4 is still fixed", Value(0.0001)}, "0.0001"},
      {{"1e-5 is exponent form", Value(0.00001)}, "1e-05"},
      {{"small with digits", Value(1.5e-7)}, "1.5e-07"},
      {{"three-digit exponent", Value(1e100)}, "1e+100"},
      {{"1e21", Value(1e21)}, "1e+21"},
      {{"negative", Value(-2.5)}, "-2.5"},
      {{"negative large", Value(-2.5e7)}, "-2.5e+07"},
      {{"shortest digits", Value(0.1 + 0.2)}, "0.30000000000000004"},
      {{"largest double", Value(1.7976931348623157e308)}, "1.7976931348623157e+308"},
      {{"smallest subnormal", Value(5e-324)}, "5e-324"},
      {{"negative zero", Value(-0.0)}, "-0"},
      {{"parsed 1e6", *json::parse("1e6")}, "1e+06"},
      {{"parsed 0.5", *json::parse("0.5")}, "0.5"},
      {{"parsed integer keeps its digits", *json::parse("1000000")}, "1000000"},
      {{"array as compact JSON", Value::array({1, "a<"})}, R"([1,"a\u003c"])"},
      {{"object as compact JSON", Value::object({{"b", 1}, {"a", true}})}, R"({"a":true,"b":1})"},
  };
  // Each row is checked on its own so one failure does not hide the others.
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input.name);
    EXPECT_EQ(getStringValue(input.pointer()), expected);
  }
}

// getBoolValue keeps booleans as they are and treats any nonzero number as true, including 0.5 and
// the unsigned 2^63. Trimmed text matching yes, on, 1 or true in any letter case is true. Every
// other text, such as "2", "y" or "yes please", is false, as are absent, null, arrays and objects.
TEST(GetBoolValue, AcceptsBooleansNumbersAndFlagWords) {
  const std::pair<Input, bool> cases[] = {
      {{"absent", kAbsent}, false},
      {{"null", Value(nullptr)}, false},
      {{"true", Value(true)}, true},
      {{"false", Value(false)}, false},
      {{"number 1", Value(1)}, true},
      {{"number 0", Value(0)}, false},
      {{"number -1", Value(-1)}, true},
      {{"double 0", Value(0.0)}, false},
      {{"double 0.5", Value(0.5)}, true},
      {{"unsigned", Value(uint64_t{1} << 63)}, true},
      {{"text Yes", Value("Yes")}, true},
      {{"text on", Value("on")}, true},
      {{"text 1", Value("1")}, true},
      {{"text TRUE with blanks", Value("  TRUE\n")}, true},
      {{"text oN", Value("oN")}, true},
      {{"text no", Value("no")}, false},
      {{"text 0", Value("0")}, false},
      {{"text false", Value("false")}, false},
      {{"text off", Value("off")}, false},
      {{"text 2", Value("2")}, false},
      {{"text y", Value("y")}, false},
      {{"text yes please", Value("yes please")}, false},
      {{"empty text", Value("")}, false},
      {{"array", Value::array({true})}, false},
      {{"object", Value::object({{"on", true}})}, false},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input.name);
    EXPECT_EQ(getBoolValue(input.pointer()), expected);
  }
}

// getFloatValue reads the longest number at the start of trimmed text and ignores the rest. "2abc"
// gives 2, "1e" and "1e+" give 1 with the dangling exponent dropped, "1.2.3" gives 1.2 and "0x10"
// gives only its leading 0. No digits, overflow to infinity, and the words inf and NaN give
// nullopt, while underflow reads as 0. Booleans and containers give nullopt.
TEST(GetFloatValue, ScansANumberFromTheStartOfText) {
  const std::pair<Input, std::optional<double>> cases[] = {
      {{"absent", kAbsent}, std::nullopt},
      {{"null", Value(nullptr)}, std::nullopt},
      {{"text 0.5", Value("0.5")}, 0.5},
      {{"text 2abc", Value("2abc")}, 2.0},
      {{"text abc", Value("abc")}, std::nullopt},
      {{"empty text", Value("")}, std::nullopt},
      {{"blank text", Value("  \t")}, std::nullopt},
      {{"blanks, sign, exponent, rest", Value(" -1.5e2xyz ")}, -150.0},
      {{"plus sign", Value("+3")}, 3.0},
      {{"leading point", Value(".5")}, 0.5},
      {{"trailing point", Value("5.")}, 5.0},
      {{"dangling exponent", Value("1e")}, 1.0},
      {{"dangling exponent sign", Value("1e+")}, 1.0},
      {{"upper-case exponent", Value("2E-3")}, 0.002},
      {{"two points", Value("1.2.3")}, 1.2},
      {{"exponent only", Value("e5")}, std::nullopt},
      {{"sign only", Value("-")}, std::nullopt},
      {{"point only", Value(".")}, std::nullopt},
      {{"sign then space", Value("- 1")}, std::nullopt},
      {{"too large", Value("1e400")}, std::nullopt},
      {{"too small reads as zero", Value("1e-400")}, 0.0},
      {{"infinity word", Value("inf")}, std::nullopt},
      {{"NaN word", Value("NaN")}, std::nullopt},
      {{"hex", Value("0x10")}, 0.0},
      {{"integer", Value(3)}, 3.0},
      {{"negative integer", Value(-4)}, -4.0},
      {{"double", Value(2.5)}, 2.5},
      {{"unsigned", Value(std::numeric_limits<uint64_t>::max())}, 18446744073709551615.0},
      {{"boolean", Value(true)}, std::nullopt},
      {{"array", Value::array({1})}, std::nullopt},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input.name);
    EXPECT_EQ(getFloatValue(input.pointer()), expected);
  }
}

// getInt64Value takes text only when the whole trimmed text is an optionally signed decimal
// integer within int64. Decimals, exponents, trailing letters, inner blanks and non-ASCII digits
// all fall back. Numbers are truncated toward zero, so -2.9 gives -2. A double outside int64 falls
// back: 2^63 is one past the maximum, while -2^63 is exactly the minimum and is kept.
// 9007199254740993 is not a double, so getting it back exactly shows the parser kept it as an
// integer.
TEST(GetInt64Value, ParsesStrictIntegerTextAndTruncatesNumbers) {
  // A fallback no row expects as a real result, so a row that wrongly falls back cannot pass by
  // accident.
  constexpr int64_t fallback = -99;
  const std::pair<Input, int64_t> cases[] = {
      {{"absent", kAbsent}, fallback},
      {{"null", Value(nullptr)}, fallback},
      {{"text 1500", Value("1500")}, 1500},
      {{"text with blanks", Value(" 1500\n")}, 1500},
      {{"text plus sign", Value("+7")}, 7},
      {{"text minus sign", Value("-7")}, -7},
      {{"text leading zeros", Value("007")}, 7},
      {{"text 1.5", Value("1.5")}, fallback},
      {{"text 1.5e3", Value("1.5e3")}, fallback},
      {{"text 1e3", Value("1e3")}, fallback},
      {{"text 1500.0", Value("1500.0")}, fallback},
      {{"text with rest", Value("12abc")}, fallback},
      {{"text with inner blank", Value("1 2")}, fallback},
      {{"empty text", Value("")}, fallback},
      {{"blank text", Value("  ")}, fallback},
      {{"two signs", Value("+-1")}, fallback},
      {{"sign only", Value("-")}, fallback},
      {{"text int64 max", Value("9223372036854775807")}, kMax},
      {{"text beyond int64", Value("9223372036854775808")}, fallback},
      {{"text int64 min", Value("-9223372036854775808")}, kMin},
      {{"text non-ASCII digit", Value("\xD9\xA3")}, fallback},
      {{"integer", Value(1500)}, 1500},
      {{"negative integer", Value(-12)}, -12},
      {{"integer int64 min", Value(kMin)}, kMin},
      {{"double 1500", Value(1500.0)}, 1500},
      {{"double 1500.25", Value(1500.25)}, 1500},
      {{"double 1500.5", Value(1500.5)}, 1500},
      {{"just below 1501", Value(std::nextafter(1501.0, 0.0))}, 1500},
      {{"-2.9 toward zero", Value(-2.9)}, -2},
      {{"0.9 toward zero", Value(0.9)}, 0},
      {{"-0.9 toward zero", Value(-0.9)}, 0},
      {{"parsed 1e3", *json::parse("1e3")}, 1000},
      {{"parsed 1500.7", *json::parse("1500.7")}, 1500},
      {{"parsed large integer exact", *json::parse("9007199254740993")}, 9007199254740993},
      {{"double 2^63", Value(9223372036854775808.0)}, fallback},
      {{"double -2^63", Value(-9223372036854775808.0)}, kMin},
      {{"double 1e19", Value(1e19)}, fallback},
      {{"double -1e19", Value(-1e19)}, fallback},
      {{"unsigned in range", Value(uint64_t{42})}, 42},
      {{"unsigned beyond int64", Value(std::numeric_limits<uint64_t>::max())}, fallback},
      {{"boolean", Value(true)}, fallback},
      {{"object", Value::object()}, fallback},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input.name);
    EXPECT_EQ(getInt64Value(input.pointer(), fallback), expected);
  }
}

// getFloat64Value needs the whole trimmed text to be a number, so "2abc" and "1e" fall back here
// though getFloatValue reads a prefix of them. Overflow, inf, NaN and hex also fall back.
// Underflow gives a zero that keeps the sign.
TEST(GetFloat64Value, ParsesTheWholeTrimmedText) {
  // Chosen so no row's real result can be mistaken for the fallback.
  constexpr double fallback = -1.25;
  const std::pair<Input, double> cases[] = {
      {{"absent", kAbsent}, fallback},
      {{"null", Value(nullptr)}, fallback},
      {{"text 1.5e3", Value("1.5e3")}, 1500.0},
      {{"text 2abc", Value("2abc")}, fallback},
      {{"text with blanks", Value(" 0.25 ")}, 0.25},
      {{"text plus sign", Value("+1")}, 1.0},
      {{"text negative point", Value("-.5")}, -0.5},
      {{"text trailing point", Value("3.")}, 3.0},
      {{"text dangling exponent", Value("1e")}, fallback},
      {{"text too large", Value("1e400")}, fallback},
      {{"text too small", Value("-1e-400")}, -0.0},
      {{"text inf", Value("inf")}, fallback},
      {{"text NaN", Value("NaN")}, fallback},
      {{"text hex", Value("0x10")}, fallback},
      {{"text inner blank", Value("1 5")}, fallback},
      {{"empty text", Value("")}, fallback},
      {{"integer", Value(3)}, 3.0},
      {{"double", Value(2.5)}, 2.5},
      {{"unsigned", Value(std::numeric_limits<uint64_t>::max())}, 18446744073709551615.0},
      {{"boolean", Value(false)}, fallback},
      {{"array", Value::array()}, fallback},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input.name);
    EXPECT_EQ(getFloat64Value(input.pointer(), fallback), expected);
  }
  // EXPECT_EQ cannot tell -0.0 from 0.0 because they compare equal, so the sign of the underflowed
  // result is checked with signbit.
  const Value tiny("-1e-400");
  EXPECT_TRUE(std::signbit(getFloat64Value(&tiny, 1.0)));
}

// The keyed overloads look a key up with exact case, so "ID" misses "id" and the fallback 0 is
// returned. A missing key gives "" and a null field(). Values that are not objects never yield a
// field.
TEST(FieldReaders, LookUpKeysExactlyInObjectsOnly) {
  Value message = *json::parse(R"({"channel": " Audio_Event ", "id": 12, "loop": "yes", "volume": "0.5", "Id": 99})");
  EXPECT_EQ(getStringValue(message, "channel"), "Audio_Event");
  EXPECT_EQ(getInt64Value(message, "id", 0), 12);
  EXPECT_EQ(getInt64Value(message, "ID", 0), 0);
  EXPECT_TRUE(getBoolValue(message, "loop"));
  EXPECT_EQ(getFloatValue(message, "volume"), 0.5);
  EXPECT_EQ(getFloat64Value(message, "volume", 1), 0.5);
  EXPECT_EQ(getStringValue(message, "missing"), "");
  EXPECT_EQ(field(message, "missing"), nullptr);

  // An array holding the key as an element, a string equal to the key, and null are all
  // non-objects.
  const Value notObjects[] = {Value::array({"channel"}), Value("channel"), Value(nullptr)};
  for (const auto& value : notObjects) {
    EXPECT_EQ(field(value, "channel"), nullptr);
    EXPECT_EQ(getInt64Value(value, "channel", 5), 5);
  }
}

// trimSpace strips ASCII white space and Unicode white space from both ends, leaving inner spaces
// alone. A zero-width space is not white space and stays. The last row checks that trailing bytes
// which form no whole character are not stripped.
TEST(TrimSpace, RemovesAsciiAndUnicodeWhiteSpaceAtBothEnds) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b  ", "a b"},
      {"\xC2\x85" "a" "\xC2\xA0", "a"},
      {"\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A" "a" "\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80", "a"},
      {"\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a"},  // zero-width space is not white space
      {"a\xC2", "a\xC2"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(trimSpace(input), expected) << input;
  }
}

// Non-finite values get names rather than digits: "NaN", "+Inf" and "-Inf".
TEST(FormatGeneralNumber, NamesValuesThatAreNotFinite) {
  EXPECT_EQ(formatGeneralNumber(std::nan("")), "NaN");
  EXPECT_EQ(formatGeneralNumber(kInf), "+Inf");
  EXPECT_EQ(formatGeneralNumber(-kInf), "-Inf");
}

}  // namespace
}  // namespace corvane
