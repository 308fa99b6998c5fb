#pragma once
// What every fuzz target shares: the input as text, and a check that turns a broken
// property into a crash libFuzzer keeps (with the property's name on stderr).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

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
/// written (messages are passed on untouched) but that no decoder can hold.
inline bool holdsNumberBeyondDouble(std::string_view text) {
  try {
    (void)nlohmann::json::parse(text);
  } catch (const nlohmann::json::out_of_range&) {
    return true;
  } catch (const nlohmann::json::exception&) {
  }
  return false;
}

}  // namespace corvane::fuzz
