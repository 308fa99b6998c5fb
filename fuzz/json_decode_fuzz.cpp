// Decoding untrusted JSON: the lenient parser every message goes through and the strict
// record reader behind the receive envelope, the config files and the API bodies.
#include <string>
#include <vector>

#include "common/json.h"
#include "fuzz/fuzz_check.h"

using corvane::fuzz::check;
namespace json = corvane::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = corvane::fuzz::textOf(data, size);

  // What the validating compactor accepts as JSON the parser must read as well: the
  // mailbox code compacts a message first and parses it later.
  auto parsed = json::parse(text);
  auto compact = json::compactRaw(text);
  if (compact) {
    check(parsed.has_value() || corvane::fuzz::holdsNumberBeyondDouble(*compact),
          "parse reads every text compactRaw accepts");
  }
  // And the other way round: parse refuses what is not one JSON value, except that it
  // reads deeper nesting than the compactor allows and skips a leading byte order mark.
  if (parsed && !compact) {
    const bool bom = text.starts_with("\xEF\xBB\xBF");
    const bool tooDeep = compact.error().message.find("nesting deeper than") != std::string::npos;
    check(bom || tooDeep, "parse refuses every text compactRaw refuses");
  }

  // One field of each kind; the dictionary carries these keys so the fuzzer meets them.
  json::RecordReader reader(text);
  int64_t id = 0;
  double volume = 0;
  bool loop = false;
  std::string name;
  std::vector<std::string> events;
  json::Value payload;
  reader.int64("id", id);
  reader.float64("volume", volume);
  reader.boolean("loop", loop);
  reader.string("name", name);
  reader.rawArray("events", events);
  reader.value("payload", payload);
  // (A body only a number beyond double's range keeps from parsing may still be an
  // object: the reader decodes just the members it is asked for.)
  const bool notAnObject = parsed ? !parsed->is_object() : !corvane::fuzz::holdsNumberBeyondDouble(text);
  if (notAnObject) check(reader.error().has_value(), "a non-object body fails the decode");
  // Raw elements are handed on as they are: each must already be compact JSON.
  for (const auto& element : events) {
    auto again = json::compactRaw(element);
    check(again && *again == element, "raw array elements are compact JSON");
  }
  return 0;
}
