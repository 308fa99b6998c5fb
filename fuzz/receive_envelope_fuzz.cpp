// The relay's answer to a poll, decoded by the receiver: any body must either decode
// or fail with a type error, and every event it yields must be compact JSON.
#include <string>

#include "common/json.h"
#include "fuzz/fuzz_check.h"
#include "mailbox/receiver.h"

using corvane::fuzz::check;
namespace json = corvane::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body = corvane::fuzz::textOf(data, size);
  auto envelope = corvane::decodeReceiveEnvelope(body);
  if (!envelope) {
    // A body that is valid JSON fails only on a field of the wrong type: unknown keys
    // are ignored, whatever they hold.
    auto compact = json::compactRaw(body);
    if (compact && compact->starts_with("{")) {
      check(envelope.error().message != "invalid JSON", "a valid JSON object is never \"invalid JSON\"");
    }
    return 0;
  }
  for (const auto& event : envelope->Events) {
    auto again = json::compactRaw(event);
    check(again && *again == event, "envelope events are compact JSON");
  }
  return 0;
}
