#pragma once
// What every fuzz target shares: the input as text, and a check that turns a broken
// property into a crash libFuzzer keeps (with the property's name on stderr).
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace corvane::fuzz {

inline std::string_view textOf(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

inline void check(bool holds, const char* property) {
  if (holds) return;
  std::fprintf(stderr, "fuzz property broken: %s\n", property);
  std::abort();
}

/// A number beyond the range of a double is valid JSON that the compactor keeps as
/// written (messages are passed on untouched) but that no decoder can hold. Looked for
/// by a scan of the tokens outside strings, whatever else the text holds.
inline bool holdsNumberBeyondDouble(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      size_t end = i;
      while (end < text.size() && std::strchr("0123456789+-.eE", text[end]) != nullptr && text[end] != '\0') ++end;
      const std::string number(text.substr(i, end - i));
      if (!std::isfinite(std::strtod(number.c_str(), nullptr))) return true;
      i = end - 1;
    }
  }
  return false;
}

}  // namespace corvane::fuzz
