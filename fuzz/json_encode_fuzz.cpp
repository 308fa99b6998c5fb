// What the daemon writes: decoding a text, encoding the value and decoding that again
// must give the same value, and the encoded text must already be in compact form.
#include <string>

#include "common/json.h"
#include "fuzz/fuzz_check.h"

using corvane::fuzz::check;
namespace json = corvane::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto value = json::parse(corvane::fuzz::textOf(data, size));
  if (!value) return 0;

  const std::string text = json::dump(*value);
  auto decoded = json::parse(text);
  check(decoded.has_value(), "dump output parses");
  check(*decoded == *value, "parse(dump(v)) == v");
  check(json::dump(*decoded) == text, "dump is stable across a round trip");

  auto indented = json::parse(json::dumpIndented(*value));
  check(indented && *indented == *value, "parse(dumpIndented(v)) == v");

  // Compact text with every escape the daemon writes: the compactor leaves it alone.
  auto compact = json::compactRaw(text);
  if (compact) {
    check(*compact == text, "dump output is already compact");
  } else {
    check(compact.error().message.find("nesting deeper than") != std::string::npos, "compactRaw accepts dump output");
  }
  return 0;
}
