// The raw element compactor that re-emits mailbox messages: it must accept exactly
// one JSON value, keep its meaning, and be a fixed point on its own output.
#include <string>
#include <vector>

#include "common/json.h"
#include "fuzz/fuzz_check.h"

using corvane::fuzz::check;
namespace json = corvane::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = corvane::fuzz::textOf(data, size);
  // nlohmann stops reading at a NUL byte as if the text ended there; no JSON text holds
  // one, so such inputs are left out of the comparison (json_decode checks that case).
  const bool strictJson = text.find('\0') == std::string_view::npos && nlohmann::json::accept(text);
  auto compact = json::compactRaw(text);
  auto elements = json::decodeRawArray(text);

  if (!compact) {
    // nlohmann also reads deeper nesting than the compactor allows and skips a leading
    // byte order mark; anything else it accepts the compactor must accept too.
    const bool bom = text.starts_with("\xEF\xBB\xBF");
    const bool tooDeep = compact.error().message.find("nesting deeper than") != std::string::npos;
    check(!strictJson || bom || tooDeep, "compactRaw accepts all JSON nlohmann accepts");
    check(!elements, "decodeRawArray accepts no text compactRaw refuses");
    return 0;
  }
  auto again = json::compactRaw(*compact);
  check(again.ok(), "compactRaw accepts its own output");
  check(*again == *compact, "compacting twice gives the same text");
  check(json::parse(*compact).has_value() || corvane::fuzz::holdsNumberBeyondDouble(*compact), "compact text parses");
  if (strictJson) {
    auto before = nlohmann::json::parse(text, nullptr, false);
    auto after = nlohmann::json::parse(*compact, nullptr, false);
    check(!after.is_discarded(), "compact text of valid JSON re-parses with nlohmann");
    check(before == after, "compacting keeps the value");
  }
  // An array split into its elements and joined again is its compact text.
  check(elements.ok() == compact->starts_with("["), "decodeRawArray accepts exactly the arrays");
  if (elements) check(json::encodeRawArray(*elements) == *compact, "elements re-join to the compact array");
  return 0;
}
