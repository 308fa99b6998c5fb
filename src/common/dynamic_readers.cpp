/*
 * Turns loosely typed JSON values into text, booleans, doubles and 64-bit integers, and holds the
 * white-space trimming and %g-style number formatting those readers share. String inputs are
 * trimmed by trimSpace before anything else. Numeric strings are measured by decimalPrefixLength
 * and converted by decimalValue, which sorts from_chars range errors into overflow (no value) or
 * underflow (a zero of the input's sign). Unreadable input gives an empty or fallback value
 * instead of an error.
 */
#include "common/dynamic_readers.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

namespace corvane {

namespace {

// UTF-8 spellings of the Unicode white space beyond ASCII (NEL, no-break space,
// Ogham space mark, the En/Em space family, line and paragraph separators, ...).
constexpr std::array<std::string_view, 17> kUnicodeSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
};
constexpr std::array<std::string_view, 2> kMoreUnicodeSpaces = {"\xE2\x81\x9F", "\xE3\x80\x80"};

// The same six characters std::isspace accepts in the C locale, checked without depending on the
// current locale.
bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Length of the white space character that `text` starts (atStart) or ends with; 0 if none.
size_t spaceLength(std::string_view text, bool atStart) {
  if (text.empty()) return 0;
  // A single ASCII space is one byte; only otherwise are the multi-byte UTF-8 spellings tried,
  // each against the start or the end as asked.
  if (isAsciiSpace(atStart ? text.front() : text.back())) return 1;
  auto matches = [&](std::string_view space) { return atStart ? text.starts_with(space) : text.ends_with(space); };
  for (auto space : kUnicodeSpaces) {
    if (matches(space)) return space.size();
  }
  for (auto space : kMoreUnicodeSpaces) {
    if (matches(space)) return space.size();
  }
  return 0;
}

// Folds only A to Z, so no byte of a multi-byte UTF-8 character is changed.
std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Length of the longest prefix of `text` that is a decimal number: optional sign,
// digits with an optional decimal point (at least one digit), optional exponent.
// 0 when the text does not start with a number.
size_t decimalPrefixLength(std::string_view text) {
  // For "-1.5e3x" the sign, "1", the point and "5" give two digits, "e3" is taken and 6 is
  // returned. For "2e" or "2e+" the dangling exponent is left off and 1 is returned.
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  size_t digits = 0;
  while (i < text.size() && isDigit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && isDigit(text[i])) ++i, ++digits;
  }
  // A lone sign or point, such as "-." or ".", has no digit and so is not a number.
  if (digits == 0) return 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    size_t j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    if (j < text.size() && isDigit(text[j])) {
      while (j < text.size() && isDigit(text[j])) ++j;
      i = j;
    }
  }
  return i;
}

// The value of a text that decimalPrefixLength accepts whole. Too large a magnitude is
// not a number (nullopt); too small a one reads as zero of its sign.
std::optional<double> decimalValue(std::string_view number) {
  const bool negative = !number.empty() && number.front() == '-';
  // std::from_chars rejects a leading '+', so the sign is stripped here and reapplied afterwards,
  // which also lets the underflow path return a zero of the right sign.
  if (!number.empty() && (number.front() == '+' || number.front() == '-')) number.remove_prefix(1);
  double value = 0;
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (error == std::errc() && end == number.data() + number.size()) return negative ? -value : value;
  // Only an out-of-range result goes on; any other error gives no value.
  if (error != std::errc::result_out_of_range) return std::nullopt;

  // Out of range: the decimal exponent of the first significant digit tells overflow
  // from underflow.
  size_t exponentAt = number.find_first_of("eE");
  std::string_view mantissa = number.substr(0, exponentAt);
  long long exponent = 0;
  if (exponentAt != std::string_view::npos) {
    std::string_view text = number.substr(exponentAt + 1);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (std::from_chars(text.data(), text.data() + text.size(), exponent).ec != std::errc()) {
      // An exponent too long for long long still tells the direction: it becomes the int extreme
      // of its sign, far beyond any double's range.
      exponent = text.starts_with('-') ? std::numeric_limits<int>::min() : std::numeric_limits<int>::max();
    }
  }
  size_t point = mantissa.find('.');
  long long integerDigits = static_cast<long long>(point == std::string_view::npos ? mantissa.size() : point);
  long long firstSignificant = 0;
  for (char c : mantissa) {
    if (c == '.') continue;
    if (c != '0') break;
    ++firstSignificant;
  }
  // Example "1e400": 1 integer digit, 0 leading zeros, exponent 400, so 401 > 0 and it is an
  // overflow. Example "0.001e-400": 1 integer digit, 3 leading zeros (the point is skipped),
  // exponent -400, so -402 and it underflows to zero.
  if (integerDigits - firstSignificant + exponent > 0) return std::nullopt;
  return negative ? -0.0 : 0.0;
}

std::optional<double> numberOf(const json::Value& value) {
  // Every JSON number kind, integers included, is read as a double, so an integer beyond 2^53 may
  // be rounded.
  if (value.is_number()) return value.get<double>();
  return std::nullopt;
}

}  // namespace

// Strips whole characters one at a time from each end, so runs mixing ASCII and multi-byte spaces
// go too. The result views the caller's text and is valid only while that text lives.
std::string_view trimSpace(std::string_view text) {
  while (size_t n = spaceLength(text, true)) text.remove_prefix(n);
  while (size_t n = spaceLength(text, false)) text.remove_suffix(n);
  return text;
}

std::string formatGeneralNumber(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Zero gets its own case so that negative zero keeps its sign and the digit extraction below
  // always sees a non-zero leading digit.
  if (value == 0) return std::signbit(value) ? "-0" : "0";

  std::string out = value < 0 ? "-" : "";
  char buffer[64];
  // With no precision given, to_chars writes the shortest digits that read back to the same
  // double, for example "1.2345e+03" for 1234.5.
  auto result = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value), std::chars_format::scientific);
  std::string_view scientific(buffer, static_cast<size_t>(result.ptr - buffer));
  size_t e = scientific.find('e');
  std::string digits;
  for (char c : scientific.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exponentText = scientific.substr(e + 1);
  // to_chars writes the exponent with a sign, as in "+03" or "-05"; from_chars takes '-' but not
  // '+'.
  if (exponentText.front() == '+') exponentText.remove_prefix(1);
  std::from_chars(exponentText.data(), exponentText.data() + exponentText.size(), exponent);

  // The thresholds of printf's %g at its default precision, with the exponent padded to two digits
  // like printf.
  if (exponent < -4 || exponent >= 6) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    int magnitude = std::abs(exponent);
    if (magnitude < 10) out.push_back('0');
    out.append(std::to_string(magnitude));
  } else if (exponent < 0) {
    // 0.00015 has exponent -4: "0.", then three zeros, then the digits "15".
    out.append("0.");
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out.append(digits);
  } else {
    // Digits before the point: 1234.5 (digits "12345", exponent 3) becomes "1234.5"; 120000
    // (digits "12", exponent 5) is padded to "120000".
    const size_t integerDigits = static_cast<size_t>(exponent) + 1;
    if (digits.size() <= integerDigits) {
      out.append(digits);
      out.append(integerDigits - digits.size(), '0');
    } else {
      out.append(digits, 0, integerDigits);
      out.push_back('.');
      out.append(digits, integerDigits);
    }
  }
  return out;
}

const json::Value* field(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string getStringValue(const json::Value* value) {
  if (!value || value->is_null()) return "";
  switch (value->type()) {
    // Integers print exactly through to_string rather than through a double; a float 1.0 reads "1"
    // via formatGeneralNumber.
    case json::Value::value_t::string: return std::string(trimSpace(value->get_ref<const std::string&>()));
    case json::Value::value_t::boolean: return value->get<bool>() ? "true" : "false";
    case json::Value::value_t::number_integer: return std::to_string(value->get<int64_t>());
    case json::Value::value_t::number_unsigned: return std::to_string(value->get<uint64_t>());
    case json::Value::value_t::number_float: return formatGeneralNumber(value->get<double>());
    default: return std::string(trimSpace(json::dump(*value)));
  }
}

bool getBoolValue(const json::Value* value) {
  if (!value) return false;
  if (value->is_boolean()) return value->get<bool>();
  // Compared as a double, so 0 and -0.0 are false and NaN is true.
  if (value->is_number()) return value->get<double>() != 0;
  if (value->is_string()) {
    std::string text = lowerAscii(trimSpace(value->get_ref<const std::string&>()));
    // " Yes " is true; "y" and "2" are false.
    return text == "1" || text == "true" || text == "yes" || text == "on";
  }
  return false;
}

std::optional<double> getFloatValue(const json::Value* value) {
  if (!value) return std::nullopt;
  if (value->is_string()) {
    std::string_view text = trimSpace(value->get_ref<const std::string&>());
    size_t length = decimalPrefixLength(text);
    if (length == 0) return std::nullopt;
    // Trailing text is ignored: "0.5dB" gives 0.5, "dB" and "" give nothing, "1e999" gives nothing
    // because it overflows, and "1e-999" gives zero.
    return decimalValue(text.substr(0, length));
  }
  return numberOf(*value);
}

int64_t getInt64Value(const json::Value* value, int64_t fallback) {
  if (!value) return fallback;
  if (value->is_number_unsigned()) {
    uint64_t number = value->get<uint64_t>();
    return number <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? static_cast<int64_t>(number)
                                                                                 : fallback;
  }
  if (value->is_number_integer()) return value->get<int64_t>();
  if (value->is_number_float()) {
    double number = std::trunc(value->get<double>());
    // 2^63 itself is out of range; everything strictly inside converts exactly.
    if (!(number >= -9223372036854775808.0 && number < 9223372036854775808.0)) return fallback;
    return static_cast<int64_t>(number);
  }
  if (value->is_string()) {
    std::string_view text = trimSpace(value->get_ref<const std::string&>());
    if (!text.empty() && text.front() == '+') {
      text.remove_prefix(1);
      // One '+' is allowed because from_chars rejects it, but "+-5" would then parse as -5, so it
      // is refused.
      if (!text.empty() && text.front() == '-') return fallback;
    }
    int64_t number = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number, 10);
    // A partial parse such as "1.5" (stopping at the point) or a value outside int64_t also gives
    // the fallback.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return fallback;
    return number;
  }
  return fallback;
}

double getFloat64Value(const json::Value* value, double fallback) {
  if (!value) return fallback;
  if (value->is_string()) {
    std::string_view text = trimSpace(value->get_ref<const std::string&>());
    // The whole trimmed text must be a number, so "0.5dB" gives the fallback; "1e999" also falls
    // back, while "1e-999" gives a signed zero.
    if (text.empty() || decimalPrefixLength(text) != text.size()) return fallback;
    return decimalValue(text).value_or(fallback);
  }
  return numberOf(*value).value_or(fallback);
}

std::string getStringValue(const json::Value& object, std::string_view key) {
  return getStringValue(field(object, key));
}
bool getBoolValue(const json::Value& object, std::string_view key) { return getBoolValue(field(object, key)); }
std::optional<double> getFloatValue(const json::Value& object, std::string_view key) {
  return getFloatValue(field(object, key));
}
int64_t getInt64Value(const json::Value& object, std::string_view key, int64_t fallback) {
  return getInt64Value(field(object, key), fallback);
}
double getFloat64Value(const json::Value& object, std::string_view key, double fallback) {
  return getFloat64Value(field(object, key), fallback);
}

}  // namespace corvane
