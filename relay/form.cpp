/*
 * A form is split on '&', and each piece at its first '='; both halves are percent-decoded.
 * integerField then parses a decoded value with std::from_chars.
 */
#include "relay/form.h"

#include <charconv>

namespace corvane::relay {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> FormFields::find(std::string_view name) const {
  for (const auto& [fieldName, value] : fields_) {
    if (fieldName == name) return value;
  }
  return std::nullopt;
}

Result<std::string> decodeFormComponent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // Both hex digits must lie inside the text, so "%4" at the end fails.
      if (i + 2 >= text.size()) return Error{"bad form encoding"};
      int high = hexDigit(text[i + 1]);
      int low = hexDigit(text[i + 2]);
      if (high < 0 || low < 0) return Error{"bad form encoding"};
      // "%41" gives 4*16+1 = 65, and "%00" puts a zero byte in the output.
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Result<FormFields> decodeForm(std::string_view text) {
  FormFields fields;
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    auto name = decodeFormComponent(piece.substr(0, eq));
    // Only the first '=' splits the piece, so "a=b=c" is name "a" with value "b=c".
    auto value = decodeFormComponent(eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1));
    if (!name) return name.error();
    if (!value) return value.error();
    fields.add(std::move(name).value(), std::move(value).value());
  }
  return fields;
}

Result<int64_t> integerField(const FormFields& fields, std::string_view name, int64_t fallback) {
  auto text = fields.find(name);
  if (!text || text->empty()) return fallback;
  std::string_view digits = *text;
  // A leading '+' is dropped because from_chars rejects it, but not when '-' follows, so "+-5"
  // still fails. A lone "+" is kept and also fails.
  if (digits.front() == '+' && digits.size() > 1 && digits[1] != '-') digits.remove_prefix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // A value past the int64 range fails with result_out_of_range, and trailing characters such as
  // "12a" leave end short of the text's end.
  if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size()) {
    return Error{"invalid " + std::string(name)};
  }
  return value;
}

}  // namespace corvane::relay
