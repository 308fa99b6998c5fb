// corvane-relay's parsing of what clients send: the form body of a send (with the JSON
// payload inside it) and the query of a poll. What a send accepts must be stored as
// compact JSON, since polls hand the stored texts out as they are.
#include <limits>
#include <string>

#include "common/json.h"
#include "fuzz/fuzz_check.h"
#include "relay/form.h"
#include "relay/memory_event_store.h"
#include "relay/receive_request.h"
#include "relay/send_request.h"
#include "relay/services.h"

using corvane::fuzz::check;
namespace json = corvane::json;
namespace relay = corvane::relay;

namespace {
// A small share, so the fuzzer also meets the refusals of a full share.
const relay::SendLimits kLimits{.maxPayloadBytes = 64 * 1024, .share = {.events = 8, .bytes = 16 * 1024}};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = corvane::fuzz::textOf(data, size);

  if (auto form = relay::decodeForm(text)) {
    relay::integerField(*form, "since", 0);
    relay::integerField(*form, "since_id", 0);
  }
  relay::parseReceiveQuery(text);

  static const relay::ServiceTable services = relay::defaultServices();
  relay::MemoryEventStore store(relay::MemoryStoreLimits{}, 1);
  relay::SendOutcome outcome = relay::handleSend(store, services, "fuzz-client", text, kLimits);
  auto answer = json::parse(outcome.answer.body);
  check(answer && answer->is_object(), "the send is answered with a JSON object");
  if (outcome.answer.status != 200) {
    check(store.size() == 0, "a refused send stores nothing");
    return 0;
  }
  relay::EventBatch batch = store.readAfter("fuzz-client", relay::Cursor{}, std::numeric_limits<size_t>::max());
  for (const auto& event : batch.events) {
    auto compact = json::compactRaw(*event);
    check(compact && *compact == *event, "stored events are compact JSON");
  }
  return 0;
}
