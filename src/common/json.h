#pragma once
// Corvane's JSON rules on top of nlohmann::json:
//  - raw elements of mailbox arrays are re-emitted compactly, byte for byte otherwise;
//  - what we build is written with sorted keys, ECMAScript number text and HTML-safe escapes;
//  - records decode strictly: keys match ignoring case, wrong types fail the whole decode.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace corvane::json {

using Value = nlohmann::json;

/// One JSON value as text, validated and compacted: whitespace outside strings removed;
/// inside strings '<' '>' '&' become \u003c \u003e \u0026 and U+2028/U+2029 become
/// \u2028/\u2029; everything else (number spellings, escapes, UTF-8) kept byte for byte.
/// Fails on anything that is not exactly one JSON value (surrounding whitespace allowed).
Result<std::string> compactRaw(std::string_view text);

/// Decodes a JSON array into its elements, each as compactRaw text, in order.
/// Fails when the text is not one JSON array.
Result<std::vector<std::string>> decodeRawArray(std::string_view text);

/// "[" + elements joined with "," + "]"; the elements must already be compact JSON.
std::string encodeRawArray(const std::vector<std::string>& elements);

/// Parses one JSON value (numbers as nlohmann gives them: integers stay integers);
/// nullopt on any syntax error or trailing non-whitespace. Inside strings, invalid UTF-8
/// and \u escapes of unpaired surrogates read as U+FFFD instead of failing.
std::optional<Value> parse(std::string_view text);

/// Compact text of a value we built: keys in sorted byte order, integers as integers,
/// doubles via formatNumber, strings via escapeString.
std::string dump(const Value& value);
/// dump() with two-space indentation (files people read).
std::string dumpIndented(const Value& value);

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
/// else ignoring ASCII case (first match in sorted key order); a missing key or null leaves
/// the field untouched; a value of the wrong type records an error. Integer fields
/// refuse fractions, exponents and strings (1.5, 1e3, "12").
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
  /// Any JSON array; each element as compactRaw text of the original input.
  void rawArray(std::string_view key, std::vector<std::string>& out);
  /// Any JSON value (object, array, ...), kept as a parsed value.
  void value(std::string_view key, Value& out);

  /// The first failure, or none.
  const Status& error() const { return error_; }

 private:
  const Value* find(std::string_view key, std::string* matchedKey = nullptr);
  void fail(std::string message);

  Value parsed_;
  const Value* object_ = nullptr;
  std::string source_;
  Status error_;
};

}  // namespace corvane::json
