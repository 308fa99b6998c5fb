/*
 * Validates raw JSON text and rewrites it compactly, splits arrays into their raw element texts,
 * parses text into nlohmann values, and writes values back out. CompactScanner does the scanning
 * for compactRaw, for the array splitters and for RecordReader, and stops recursing at
 * kMaxNestingDepth. parse checks the nesting depth before nlohmann sees the text, and retries once
 * after repairStrings replaces bad UTF-8 and lone surrogates. dumpTo, escapeString and
 * formatNumber produce all written output. RecordReader splits an object into raw members once,
 * decodes a member only when a typed field asks for it, and keeps only the first error.
 */
#include "common/json.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <utility>

namespace corvane::json {

namespace {

// Only these four characters count as JSON whitespace; std::isspace would also accept \v and \f.
bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The cast to unsigned char matters because passing a negative char to isxdigit is undefined.
bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Length of a valid UTF-8 sequence starting at text[i], or 0 when invalid.
size_t utf8SequenceLength(std::string_view text, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char c = byte(i);
  size_t length;
  uint32_t cp;
  // A lone continuation byte (0x80 to 0xBF) or a byte of 0xF8 and above matches none of the lead
  // patterns and falls through to return 0.
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    length = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    length = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    length = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid, so continuation bytes are never read
  // past the end.
  if (i + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // The minimum is indexed by length and rejects overlong forms: C0 80 decodes to 0, below 0x80,
  // and gives 0. E2 82 AC decodes to 0x20AC, which is at least 0x800, and gives 3.
  static constexpr std::array<uint32_t, 5> minimum{0, 0, 0x80, 0x800, 0x10000};
  if (cp < minimum[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return length;
}


// A validating scanner that re-emits one JSON value compactly. A container nested
// deeper than kMaxNestingDepth below the scan's starting depth is copied through
// unchanged (only its brackets and strings checked) and marks the scan too deep:
// the recursion stays bounded, and a caller splitting an array can still find where
// the too-deep element ends.
class CompactScanner {
 public:
  // Only a view is held: the text must outlive the scanner. Scanning starts at offset 0.
  explicit CompactScanner(std::string_view text) : text_(text) {}

  void skipSpace() {
    while (pos_ < text_.size() && isJsonSpace(text_[pos_])) ++pos_;
  }
  bool atEnd() const { return pos_ >= text_.size(); }
  // Returns '\0' at the end, so consume and the value switch never match past the text.
  char peek() const { return atEnd() ? '\0' : text_[pos_]; }
  size_t position() const { return pos_; }
  bool consume(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }
  const std::string& failure() const { return failure_; }

  bool tooDeep() const { return tooDeep_; }
  void clearTooDeep() { tooDeep_ = false; }

  // depth counts the containers entered since the scan began. A container found at
  // kMaxNestingDepth is copied raw instead of recursed into. Any other leading character goes to
  // number, which reports "invalid value".
  bool value(std::string& out, int depth = 0) {
    skipSpace();
    if ((peek() == '{' || peek() == '[') && depth >= kMaxNestingDepth) return copyNested(out);
    switch (peek()) {
      case '{': return object(out, depth);
      case '[': return array(out, depth);
      case '"': return string(out);
      case 't': return literal("true", out);
      case 'f': return literal("false", out);
      case 'n': return literal("null", out);
      default: return number(out);
    }
  }

  bool string(std::string& out) {
    if (!consume('"')) return fail("expected string");
    out.push_back('"');
    while (true) {
      if (atEnd()) return fail("unterminated string");
      unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        out.push_back('"');
        return true;
      }
      // JSON forbids raw bytes below 0x20 inside strings; they must arrive escaped.
      if (c < 0x20) return fail("control character in string");
      if (c == '\\') {
        if (pos_ + 1 >= text_.size()) return fail("unterminated escape");
        char e = text_[pos_ + 1];
        if (e == 'u') {
          // The pos_ + 6 check stops the hex test reading past the end. Surrogate pairing is not
          // checked here.
          if (pos_ + 6 > text_.size() || !isHex(text_[pos_ + 2]) || !isHex(text_[pos_ + 3]) ||
              !isHex(text_[pos_ + 4]) || !isHex(text_[pos_ + 5])) {
            return fail("invalid \\u escape");
          }
          out.append(text_.substr(pos_, 6));
          pos_ += 6;
          continue;
        }
        // strchr also finds the terminating NUL, so e == '\0' needs its own test.
        if (!std::strchr("\"\\/bfnrt", e) || e == '\0') return fail("invalid escape");
        out.append(text_.substr(pos_, 2));
        pos_ += 2;
        continue;
      }
      if (c == '<') {
        out.append("\\u003c");
      } else if (c == '>') {
        out.append("\\u003e");
      } else if (c == '&') {
        out.append("\\u0026");
      } else if (c == 0xE2 && pos_ + 2 < text_.size() && static_cast<unsigned char>(text_[pos_ + 1]) == 0x80 &&
                 (static_cast<unsigned char>(text_[pos_ + 2]) == 0xA8 ||
                  static_cast<unsigned char>(text_[pos_ + 2]) == 0xA9)) {
        out.append(static_cast<unsigned char>(text_[pos_ + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
        pos_ += 3;
        continue;
      } else if (c >= 0x80) {
        // Text we write is always valid UTF-8: a broken sequence becomes U+FFFD.
        size_t length = utf8SequenceLength(text_, pos_);
        // Only one byte is skipped, so scanning resumes at the next byte.
        if (length == 0) {
          out.append("\\ufffd");
          ++pos_;
        } else {
          out.append(text_.substr(pos_, length));
          pos_ += length;
        }
        continue;
      } else {
        out.push_back(static_cast<char>(c));
      }
      // Single-byte cases share this advance; branches that consume several bytes continue past it
      // instead.
      ++pos_;
    }
  }

 private:
  // The first message wins and records pos_ at the moment of failure. fail always returns false,
  // so callers can write return fail(...).
  bool fail(std::string message) {
    if (failure_.empty()) failure_ = std::move(message) + " at offset " + std::to_string(pos_);
    return false;
  }

  // Copies a container through as it is, checking only that its brackets pair up and
  // its strings end; no recursion, whatever the depth.
  bool copyNested(std::string& out) {
    // The flag is set even when the copy succeeds. The copied text keeps its whitespace, and its
    // strings are neither escaped nor checked for UTF-8.
    tooDeep_ = true;
    const size_t start = pos_;
    std::vector<char> closers;
    while (!atEnd()) {
      const char c = text_[pos_];
      if (c == '"') {
        for (++pos_; !atEnd() && text_[pos_] != '"'; ++pos_) {
          // A backslash skips the next character, so an escaped quote does not end the string.
          if (text_[pos_] == '\\') ++pos_;
        }
        if (atEnd()) return fail("unterminated string");
      } else if (c == '{' || c == '[') {
        closers.push_back(c == '{' ? '}' : ']');
      } else if (c == '}' || c == ']') {
        if (closers.empty() || closers.back() != c) return fail("mismatched brackets");
        closers.pop_back();
        // pos_ starts on the opening bracket, so the stack empties exactly when that outermost
        // container closes.
        if (closers.empty()) {
          ++pos_;
          out.append(text_.substr(start, pos_ - start));
          return true;
        }
      }
      ++pos_;
    }
    return fail("unterminated container");
  }

  bool literal(std::string_view word, std::string& out) {
    // substr clamps at the end, so truncated text such as "tru" simply mismatches.
    if (text_.substr(pos_, word.size()) != word) return fail("invalid literal");
    pos_ += word.size();
    out.append(word);
    return true;
  }

  // Accepts an optional minus, then either a single 0 or a run of digits, then an optional
  // fraction and an optional exponent. For "01" only "0" is taken, and the caller then fails on
  // the leftover digit. A leading '+' or '.' is an invalid value.
  bool number(std::string& out) {
    size_t start = pos_;
    consume('-');
    // A lone zero: any digit after it is left unconsumed.
    if (consume('0')) {
    } else if (std::isdigit(static_cast<unsigned char>(peek())) != 0) {
      while (std::isdigit(static_cast<unsigned char>(peek())) != 0) ++pos_;
    } else {
      return fail("invalid value");
    }
    if (consume('.')) {
      if (std::isdigit(static_cast<unsigned char>(peek())) == 0) return fail("invalid number");
      while (std::isdigit(static_cast<unsigned char>(peek())) != 0) ++pos_;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (std::isdigit(static_cast<unsigned char>(peek())) == 0) return fail("invalid number");
      while (std::isdigit(static_cast<unsigned char>(peek())) != 0) ++pos_;
    }
    out.append(text_.substr(start, pos_ - start));
    return true;
  }

  // The caller has already seen '['. An empty array is handled first, so a trailing comma as in
  // "[1,]" reaches value() on ']' and fails.
  bool array(std::string& out, int depth) {
    consume('[');
    out.push_back('[');
    skipSpace();
    if (consume(']')) {
      out.push_back(']');
      return true;
    }
    while (true) {
      if (!value(out, depth + 1)) return false;
      skipSpace();
      if (consume(',')) {
        out.push_back(',');
        continue;
      }
      if (consume(']')) {
        out.push_back(']');
        return true;
      }
      return fail("expected ',' or ']'");
    }
  }

  // Keys pass through string(), so they get the same escaping as values. Duplicate keys are copied
  // unchanged.
  bool object(std::string& out, int depth) {
    consume('{');
    out.push_back('{');
    skipSpace();
    if (consume('}')) {
      out.push_back('}');
      return true;
    }
    while (true) {
      skipSpace();
      if (!string(out)) return false;
      skipSpace();
      if (!consume(':')) return fail("expected ':'");
      out.push_back(':');
      if (!value(out, depth + 1)) return false;
      skipSpace();
      if (consume(',')) {
        out.push_back(',');
        continue;
      }
      if (consume('}')) {
        out.push_back('}');
        return true;
      }
      return fail("expected ',' or '}'");
    }
  }

  std::string_view text_;
  size_t pos_ = 0;
  std::string failure_;
  bool tooDeep_ = false;
};

// The error message names the bound, kMaxNestingDepth.
Error tooDeepError() {
  return Error{"invalid JSON: nesting deeper than " + std::to_string(kMaxNestingDepth) + " levels"};
}

Error syntaxError(const CompactScanner& scanner) { return Error{"invalid JSON: " + scanner.failure()}; }

// One writer for both kinds of object: sorted (Value) and in insertion order (OrderedValue).
template <typename V>
void dumpTo(const V& value, std::string& out, int indent, int depth) {
  auto newline = [&](int level) {
    if (indent <= 0) return;
    out.push_back('\n');
    out.append(static_cast<size_t>(indent * level), ' ');
  };
  switch (value.type()) {
    case V::value_t::object: {
      if (value.empty()) {
        out.append("{}");
        return;
      }
      out.push_back('{');
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        out.append(escapeString(it.key()));
        out.append(indent > 0 ? ": " : ":");
        dumpTo(it.value(), out, indent, depth + 1);
      }
      newline(depth);
      out.push_back('}');
      return;
    }
    case V::value_t::array: {
      if (value.empty()) {
        out.append("[]");
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& element : value) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        dumpTo(element, out, indent, depth + 1);
      }
      newline(depth);
      out.push_back(']');
      return;
    }
    // Strings go through escapeString, so written text follows the same escaping rules as the
    // scanner.
    case V::value_t::string: out.append(escapeString(value.template get_ref<const std::string&>())); return;
    case V::value_t::boolean: out.append(value.template get<bool>() ? "true" : "false"); return;
    case V::value_t::number_integer: out.append(std::to_string(value.template get<int64_t>())); return;
    case V::value_t::number_unsigned: out.append(std::to_string(value.template get<uint64_t>())); return;
    case V::value_t::number_float: out.append(formatNumber(value.template get<double>())); return;
    // Null and any other remaining type are written as "null".
    default: out.append("null"); return;
  }
}

}  // namespace

// The text must hold exactly one value with only whitespace around it. Syntax errors and trailing
// data are reported before a too-deep error.
Result<std::string> compactRaw(std::string_view text) {
  CompactScanner scanner(text);
  std::string out;
  out.reserve(text.size());
  if (!scanner.value(out)) return syntaxError(scanner);
  scanner.skipSpace();
  if (!scanner.atEnd()) return Error{"invalid JSON: unexpected data after the value at offset " +
                                     std::to_string(scanner.position())};
  if (scanner.tooDeep()) return tooDeepError();
  return out;
}

namespace {

// The elements of one JSON array, each nested at most kMaxNestingDepth deep on its own;
// a deeper one fails the array, or with `dropTooDeep` is left out and counted.
Result<ShallowElements> splitRawArray(std::string_view text, bool dropTooDeep) {
  // Each element is scanned from depth 0, so the nesting bound is measured from the element
  // itself, not from the enclosing array.
  CompactScanner scanner(text);
  scanner.skipSpace();
  if (!scanner.consume('[')) return Error{"invalid JSON: expected an array"};
  ShallowElements result;
  scanner.skipSpace();
  if (!scanner.consume(']')) {
    while (true) {
      std::string element;
      if (!scanner.value(element)) return syntaxError(scanner);
      // copyNested still finds the end of a too-deep element, so the scan can go on past it.
      if (!scanner.tooDeep()) {
        result.elements.push_back(std::move(element));
      } else if (dropTooDeep) {
        ++result.droppedTooDeep;
        // The flag is sticky, so it is cleared for each dropped element; otherwise every later
        // element would look too deep.
        scanner.clearTooDeep();
      } else {
        return tooDeepError();
      }
      scanner.skipSpace();
      if (scanner.consume(',')) continue;
      if (scanner.consume(']')) break;
      return Error{"invalid JSON: expected ',' or ']' at offset " + std::to_string(scanner.position())};
    }
  }
  scanner.skipSpace();
  if (!scanner.atEnd()) return Error{"invalid JSON: unexpected data after the array"};
  return result;
}

// True when `text` opens more than `limit` arrays and objects inside one another.
bool nestsDeeperThan(std::string_view text, int limit) {
  // Counts brackets outside strings and checks nothing else. Extra closers only push depth down.
  // With limit 2, "[[[" reaches 3 and returns true.
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      if (++depth > limit) return true;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return false;
}

}  // namespace

// Any too-deep element fails the whole array.
Result<std::vector<std::string>> decodeRawArray(std::string_view text) {
  auto split = splitRawArray(text, false);
  if (!split) return split.error();
  return std::move(split->elements);
}

Result<ShallowElements> decodeRawArrayDroppingDeep(std::string_view text) { return splitRawArray(text, true); }

std::string encodeRawArray(const std::vector<std::string>& elements) {
  // The size is two brackets, plus n − 1 commas, plus the element lengths. For "1", "22", "3" that
  // is 2 + 2 + 4 = 8, the length of "[1,22,3]". Elements are inserted verbatim and are not
  // validated.
  size_t total = 2 + (elements.empty() ? 0 : elements.size() - 1);
  for (const auto& element : elements) total += element.size();
  std::string out;
  out.reserve(total);
  out.push_back('[');
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i) out.push_back(',');
    out.append(elements[i]);
  }
  out.push_back(']');
  return out;
}

namespace {

bool hasHexDigits(std::string_view text, size_t at, size_t count) {
  // Bounds are checked first, so the digit test never reads past the text.
  if (at + count > text.size()) return false;
  for (size_t k = 0; k < count; ++k) {
    if (!isHex(text[at + k])) return false;
  }
  return true;
}

// The caller must first confirm four hex digits with hasHexDigits; from_chars then reads exactly
// those four.
unsigned hexValue(std::string_view text, size_t at) {
  unsigned value = 0;
  std::from_chars(text.data() + at, text.data() + at + 4, value, 16);
  return value;
}

// nlohmann refuses text that lenient decoders repair: invalid UTF-8 bytes and \u
// escapes of unpaired surrogates. Mods write loose text, so both become U+FFFD
// instead of the whole message being lost. Returns nullopt when nothing needed repair.
std::optional<std::string> repairStrings(std::string_view text) {
  // UTF-8 is repaired everywhere, not only inside strings. The replacement written is the raw
  // UTF-8 encoding of U+FFFD, not an escape.
  std::string out;
  out.reserve(text.size() + 8);
  bool changed = false;
  bool inString = false;
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      size_t length = utf8SequenceLength(text, i);
      if (length == 0) {
        out.append("\xEF\xBF\xBD");
        changed = true;
        ++i;
      } else {
        out.append(text.substr(i, length));
        i += length;
      }
      continue;
    }
    // Escaped quotes are consumed by the backslash branch below, so only real quotes toggle the
    // string state.
    if (c == '"') {
      inString = !inString;
    } else if (inString && c == '\\' && i + 1 < text.size()) {
      if (text[i + 1] == 'u' && hasHexDigits(text, i + 2, 4)) {
        unsigned unit = hexValue(text, i + 2);
        bool pairedHigh = unit >= 0xD800 && unit <= 0xDBFF && text.substr(i + 6, 2) == "\\u" &&
                          hasHexDigits(text, i + 8, 4) && hexValue(text, i + 8) >= 0xDC00 &&
                          hexValue(text, i + 8) <= 0xDFFF;
        if (pairedHigh) {
          out.append(text.substr(i, 12));
          i += 12;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
          out.append("\\ufffd");
          changed = true;
          i += 6;
        } else {
          out.append(text.substr(i, 6));
          i += 6;
        }
        continue;
      }
      // Other escapes are copied as a pair, so an escaped backslash or quote is never read again
      // as a delimiter.
      out.append(text.substr(i, 2));
      i += 2;
      continue;
    }
    out.push_back(static_cast<char>(c));
    ++i;
  }
  // Returning nullopt when nothing changed spares parse a second, identical attempt.
  if (!changed) return std::nullopt;
  return out;
}

}  // namespace

std::optional<Value> parse(std::string_view text) {
  // nlohmann parses deep text without recursion, but copying, comparing and writing
  // the value recurse: nothing deeper than the bound is ever held.
  if (nestsDeeperThan(text, kMaxNestingDepth)) return std::nullopt;
  // nlohmann takes a NUL byte for the end of the text; no JSON text holds one (a string
  // must escape it), so "{} <NUL> junk" is refused rather than read as "{}".
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  // With no callback and exceptions off, a parse error gives a discarded value instead of a throw.
  Value value = Value::parse(text.begin(), text.end(), nullptr, false);
  if (!value.is_discarded()) return value;
  auto repaired = repairStrings(text);
  if (!repaired) return std::nullopt;
  // Repaired text can still be invalid for other reasons; such text is refused.
  value = Value::parse(*repaired, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// These four dump functions differ only in the value type and in the indent: 0 for compact output,
// 2 for indented output.
std::string dump(const Value& value) {
  std::string out;
  dumpTo(value, out, 0, 0);
  return out;
}

std::string dumpIndented(const Value& value) {
  std::string out;
  dumpTo(value, out, 2, 0);
  return out;
}

std::string dump(const OrderedValue& value) {
  std::string out;
  dumpTo(value, out, 0, 0);
  return out;
}

std::string dumpIndented(const OrderedValue& value) {
  std::string out;
  dumpTo(value, out, 2, 0);
  return out;
}

// Lays out the shortest round-trip digits the way JavaScript prints numbers. 1234.5 gives digits
// "12345" and n = 4, so "1234.5". 100 gives "1" and n = 3, so "100". 1e-6 gives n = −5, so
// "0.000001". 1e-7 gives n = −6, so "1e-7". 1e21 gives n = 22, so "1e+21".
std::string formatNumber(double value) {
  if (!std::isfinite(value)) return "null";
  // −0 compares equal to 0, so negative zero is written as "0".
  if (value == 0) return "0";
  std::string out;
  if (value < 0) {
    out.push_back('-');
    value = -value;
  }
  char buffer[64];
  // With a format and no precision, to_chars writes the shortest digits that read back as the same
  // double.
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view sci(buffer, static_cast<size_t>(result.ptr - buffer));
  size_t ePos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, ePos)) {
    if (c != '.') digits.push_back(c);
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int exponent = 0;
  std::string_view expText = sci.substr(ePos + 1);
  // from_chars for integers does not accept a leading '+'. An exponent such as "-06" reads as −6.
  if (!expText.empty() && expText.front() == '+') expText.remove_prefix(1);
  std::from_chars(expText.data(), expText.data() + expText.size(), exponent);

  const int k = static_cast<int>(digits.size());
  const int n = exponent + 1;  // value = 0.digits × 10^n
  if (k <= n && n <= 21) {
    out.append(digits);
    out.append(static_cast<size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out.append(digits.substr(0, static_cast<size_t>(n)));
    out.push_back('.');
    out.append(digits.substr(static_cast<size_t>(n)));
  } else if (-6 < n && n <= 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-n), '0');
    out.append(digits);
  } else {
    out.push_back(digits[0]);
    if (k > 1) {
      out.push_back('.');
      out.append(digits.substr(1));
    }
    out.push_back('e');
    out.push_back(n - 1 >= 0 ? '+' : '-');
    out.append(std::to_string(std::abs(n - 1)));
  }
  return out;
}

std::string escapeString(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out.append("\\\""); ++i; continue;
      case '\\': out.append("\\\\"); ++i; continue;
      case '\b': out.append("\\b"); ++i; continue;
      case '\f': out.append("\\f"); ++i; continue;
      case '\n': out.append("\\n"); ++i; continue;
      case '\r': out.append("\\r"); ++i; continue;
      case '\t': out.append("\\t"); ++i; continue;
      case '<': out.append("\\u003c"); ++i; continue;
      case '>': out.append("\\u003e"); ++i; continue;
      case '&': out.append("\\u0026"); ++i; continue;
      default: break;
    }
    if (c < 0x20) {
      out.append("\\u00");
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0x0f]);
      ++i;
      continue;
    }
    size_t length = utf8SequenceLength(text, i);
    if (length == 0) {
      out.append("\\ufffd");
      ++i;
      continue;
    }
    // The length-3 test is needed before indexing i + 1 and i + 2, because only then are those
    // bytes known to exist.
    if (length == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      out.append(static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  out.push_back('"');
  return out;
}

// --- RecordReader ---------------------------------------------------------

namespace {
// Compares byte by byte with std::tolower, so only single-byte letters match across case.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}
}  // namespace

// Members are scanned at depth 1 because they sit inside the object, and each keeps its compacted
// raw text. Any break leaves closed false and marks the whole reader failed with no members.
RecordReader::RecordReader(std::string_view text) {
  // The object is split into its members without decoding them: each is decoded only
  // when a field asks for it.
  CompactScanner scanner(text);
  scanner.skipSpace();
  if (scanner.peek() != '{') {
    // compactRaw runs only to choose the message: valid JSON that is not an object versus text
    // that is not valid JSON.
    fail(compactRaw(text) ? "expected a JSON object" : "invalid JSON");
    return;
  }
  scanner.consume('{');
  std::map<std::string, std::string> members;
  scanner.skipSpace();
  bool closed = scanner.consume('}');
  while (!closed) {
    scanner.skipSpace();
    std::string rawKey;
    if (!scanner.string(rawKey)) break;
    scanner.skipSpace();
    if (!scanner.consume(':')) break;
    std::string member;
    if (!scanner.value(member, 1)) break;
    // rawKey is a compacted string literal; parsing it resolves escapes into the actual key.
    auto key = parse(rawKey);
    if (!key || !key->is_string()) break;
    // As in any decoded object, the last of duplicate keys counts.
    members[key->get<std::string>()] = std::move(member);
    scanner.skipSpace();
    if (scanner.consume(',')) continue;
    closed = scanner.consume('}');
    break;
  }
  scanner.skipSpace();
  // On failure members_ stays empty, so every field lookup finds nothing and leaves its output
  // unchanged.
  if (!closed || !scanner.atEnd()) {
    fail("invalid JSON");
    return;
  }
  members_ = std::move(members);
}

// The object is written compactly and then split by the text constructor.
RecordReader::RecordReader(const Value& object) : RecordReader(std::string_view(dump(object))) {}

// Without an exact match, the first case-insensitive match in sorted key order is used. A member
// whose compact text is "null" counts as absent.
const std::string* RecordReader::find(std::string_view key) {
  // Keys are sorted, so an exact match is tried first, then any case.
  auto it = members_.find(std::string(key));
  if (it == members_.end()) {
    for (it = members_.begin(); it != members_.end(); ++it) {
      if (equalsIgnoringCase(it->first, key)) break;
    }
  }
  if (it == members_.end() || it->second == "null") return nullptr;
  return &it->second;
}

// Nesting and syntax limits apply here through parse. The error names the key, but only the first
// error is kept.
std::optional<Value> RecordReader::decode(std::string_view key, const std::string& text) {
  auto value = parse(text);
  if (!value) fail("json: cannot decode " + std::string(key) + ": invalid value");
  return value;
}

void RecordReader::fail(std::string message) {
  if (!error_) error_ = Error{std::move(message)};
}

// An absent or null member leaves out unchanged. A float such as 1.0 is not an integer and fails.
void RecordReader::int64(std::string_view key, int64_t& out) {
  const std::string* text = find(key);
  if (!text) return;
  auto v = decode(key, *text);
  if (!v) return;
  // is_number_integer() is also true for unsigned values: those above INT64_MAX must fail.
  if (v->is_number_unsigned()) {
    if (v->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
      out = static_cast<int64_t>(v->get<uint64_t>());
    } else {
      fail("json: cannot decode " + std::string(key) + " into an integer field: value out of range");
    }
  } else if (v->is_number_integer()) {
    out = v->get<int64_t>();
  } else {
    fail("json: cannot decode " + std::string(key) + " into an integer field");
  }
}

// Integers are accepted too and converted to double, which can lose precision for large values.
void RecordReader::float64(std::string_view key, double& out) {
  const std::string* text = find(key);
  if (!text) return;
  auto v = decode(key, *text);
  if (!v) return;
  if (v->is_number()) {
    out = v->get<double>();
  } else {
    fail("json: cannot decode " + std::string(key) + " into a number field");
  }
}

void RecordReader::boolean(std::string_view key, bool& out) {
  const std::string* text = find(key);
  if (!text) return;
  auto v = decode(key, *text);
  if (!v) return;
  if (v->is_boolean()) {
    out = v->get<bool>();
  } else {
    fail("json: cannot decode " + std::string(key) + " into a boolean field");
  }
}

void RecordReader::string(std::string_view key, std::string& out) {
  const std::string* text = find(key);
  if (!text) return;
  auto v = decode(key, *text);
  if (!v) return;
  if (v->is_string()) {
    out = v->get<std::string>();
  } else {
    fail("json: cannot decode " + std::string(key) + " into a string field");
  }
}

// There is no type check: any decodable value is stored, and a decode failure leaves out as it
// was.
void RecordReader::value(std::string_view key, Value& out) {
  const std::string* text = find(key);
  if (!text) return;
  if (auto v = decode(key, *text)) out = std::move(*v);
}

// Without a droppedTooDeep pointer, a too-deep element fails the field. With one, such elements
// are left out and their count is stored. On any failure out is left unchanged.
void RecordReader::rawArray(std::string_view key, std::vector<std::string>& out, size_t* droppedTooDeep) {
  const std::string* text = find(key);
  if (!text) return;
  // Members are compacted, so an array member starts with '[' and has no leading whitespace.
  if (text->empty() || text->front() != '[') {
    fail("json: cannot decode " + std::string(key) + " into an array field");
    return;
  }
  // The member text is the compact original, so elements keep their spelling.
  auto split = decodeRawArrayDroppingDeep(*text);
  if (!split) {
    fail("json: cannot decode " + std::string(key) + ": " + split.error().message);
    return;
  }
  if (split->droppedTooDeep > 0 && !droppedTooDeep) {
    fail("json: cannot decode " + std::string(key) + ": " + tooDeepError().message);
    return;
  }
  if (droppedTooDeep) *droppedTooDeep = split->droppedTooDeep;
  out = std::move(split->elements);
}

}  // namespace corvane::json
