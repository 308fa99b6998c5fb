#pragma once
// Corvane's JSON rules on top of nlohmann::json:
//  - raw elements of mailbox arrays are re-emitted compactly, byte for byte otherwise;
//  - what we build is written with sorted keys, ECMAScript number text and HTML-safe escapes;
//  - records decode strictly: keys match ignoring case, wrong types fail the whole decode;
//  - nothing nests deeper than kMaxNestingDepth.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace corvane::json {

using Value = nlohmann::json;
/// An object that keeps its keys in insertion order, for files whose key order is fixed.
using OrderedValue = nlohmann::ordered_json;

/// The most arrays and objects one JSON value may open inside one another. Every text
/// read is held to it; each element of a mailbox array counts on its own, from 1 for
/// an element that is itself an array or object.
inline constexpr int kMaxNestingDepth = 64;

/// One JSON value as text, validated and compacted: whitespace outside strings removed;
/// inside strings '<' '>' '&' become \u003c \u003e \u0026 and U+2028/U+2029 become
/// \u2028/\u2029; everything else (number spellings, escapes, UTF-8) kept byte for byte.
/// Invalid UTF-8 inside strings becomes \ufffd.
/// Fails on anything that is not exactly one JSON value (surrounding whitespace allowed)
/// and on nesting deeper than kMaxNestingDepth.
Result<std::string> compactRaw(std::string_view text);

/// Decodes a JSON array into its elements, each as compactRaw text, in order.
/// Fails when the text is not one JSON array or an element nests too deep.
Result<std::vector<std::string>> decodeRawArray(std::string_view text);

/// The elements decodeRawArrayDroppingDeep keeps, and how many it left out.
struct ShallowElements {
  std::vector<std::string> elements;
  size_t droppedTooDeep = 0;
};
/// decodeRawArray for arrays whose elements are handled one by one (events from the
/// relay): an element nested deeper than kMaxNestingDepth is left out and counted
/// instead of failing the others.
Result<ShallowElements> decodeRawArrayDroppingDeep(std::string_view text);

/// "[" + elements joined with "," + "]"; the elements must already be compact JSON.
std::string encodeRawArray(const std::vector<std::string>& elements);

/// Parses one JSON value (numbers as nlohmann gives them: integers stay integers);
/// nullopt on any syntax error, a number beyond double range, nesting deeper than
/// kMaxNestingDepth or trailing non-whitespace. Inside strings, invalid UTF-8
/// and \u escapes of unpaired surrogates read as U+FFFD instead of failing.
std::optional<Value> parse(std::string_view text);

/// Compact text of a value we built: keys in sorted byte order, integers as integers,
/// doubles via formatNumber, strings via escapeString.
std::string dump(const Value& value);
/// dump() with two-space indentation (files people read).
std::string dumpIndented(const Value& value);
/// The same rules for an object whose keys keep the order they were added in.
std::string dump(const OrderedValue& value);
std::string dumpIndented(const OrderedValue& value);

/// ECMAScript Number#toString layout of the shortest round-trip digits: "1", "0.5",
/// "1e-7", "1e+21", "123456789012345680000". NaN and infinities become "null".
std::string formatNumber(double value);

/// A JSON string literal (with quotes): control characters escaped, '<' '>' '&' and
/// U+2028/U+2029 as \u escapes, invalid UTF-8 as \ufffd, other UTF-8 kept.
std::string escapeString(std::string_view text);

/// Strict, case-insensitive record decoding. Use as:
///   RecordReader r(text);  r.int64("last_event_id", env.lastEventId); ...
///   if (auto err = r.error()) ...
/// The body must be one JSON object (trailing whitespace only). A key is found exactly,
/// else ignoring ASCII case (first match in sorted key order; the last of duplicate keys
/// counts); a missing key or null leaves the field untouched; a value of the wrong type
/// records an error. Integer fields refuse fractions, exponents and strings (1.5, 1e3,
/// "12"). Only the members read are decoded, so a member nobody reads cannot fail the
/// record, and one element of an array cannot fail its siblings (see rawArray).
class RecordReader {
 public:
  explicit RecordReader(std::string_view text);
  explicit RecordReader(const std::string& text) : RecordReader(std::string_view(text)) {}
  explicit RecordReader(const char* text) : RecordReader(std::string_view(text)) {}
  explicit RecordReader(const Value& object);

  void int64(std::string_view key, int64_t& out);
  void float64(std::string_view key, double& out);
  void boolean(std::string_view key, bool& out);
  void string(std::string_view key, std::string& out);
  /// Any JSON array; each element as compactRaw text of the original input. An element
  /// nested too deep fails the decode, or, when `droppedTooDeep` is given, is left out
  /// and counted there. Elements are not decoded further: a number beyond double range
  /// inside one is kept as written.
  void rawArray(std::string_view key, std::vector<std::string>& out, size_t* droppedTooDeep = nullptr);
  /// Any JSON value (object, array, ...), kept as a parsed value.
  void value(std::string_view key, Value& out);

  /// The first failure, or none.
  const Status& error() const { return error_; }

 private:
  /// The compact text of the member `key` matches, or nullptr (missing or null).
  const std::string* find(std::string_view key);
  /// The member decoded; nullopt (after recording an error) when it cannot be.
  std::optional<Value> decode(std::string_view key, const std::string& text);
  void fail(std::string message);

  /// Member texts (compact) by decoded key; sorted, like nlohmann's objects.
  std::map<std::string, std::string> members_;
  Status error_;
};

}  // namespace corvane::json
