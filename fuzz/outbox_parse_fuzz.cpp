// A mod's "outbox.json" as the sender's pass reads it: the text is split into raw
// messages, local commands are told apart from messages for the relay, and what the
// rewrite keeps is worked out from the values taken.
#include <string>
#include <vector>

#include "common/json.h"
#include "fuzz/fuzz_check.h"
#include "common/dynamic_readers.h"
#include "mailbox/mailbox_files.h"
#include "mailbox/outbox_sender.h"
#include "mailbox/outbox_file.h"

using corvane::fuzz::check;
namespace json = corvane::json;

namespace {

const corvane::MonitoredMod kMod{"fuzz", "/nonexistent/fuzz", "/nonexistent/fuzz/data"};

// Local commands are taken as handled, so every message is sorted without logging.
corvane::OutboxHandlers quietHandlers() {
  corvane::OutboxHandlers handlers;
  handlers.audioCommand = [](const corvane::MonitoredMod&, const json::Value&) { return corvane::Status{}; };
  handlers.syncCommand = [](const corvane::MonitoredMod&, const json::Value&) { return corvane::Status{}; };
  handlers.currentMode = [] { return std::string("host"); };
  return handlers;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(corvane::fuzz::textOf(data, size));
  auto elements = corvane::decodeOutboxElements(text);

  static const corvane::OutboxHandlers handlers = quietHandlers();
  // The pass hands over the trimmed text.
  const corvane::OutgoingPayload payload =
      corvane::prepareOutgoingPayload(kMod, corvane::trimSpace(text), handlers);
  if (payload.error) return 0;
  // Local commands that worked are neither posted nor kept.
  check(payload.retainedMessages.empty(), "handled commands are not kept");
  for (const auto& message : payload.remoteMessages) {
    auto again = json::compactRaw(message);
    check(again && *again == message, "messages for the relay are compact JSON");
  }
  const std::string posted = corvane::marshalRawMessages(payload.remoteMessages);
  check(json::decodeRawArray(posted).ok(), "the posted batch is a JSON array");

  if (elements) {
    // With nothing added since, a pass that took every value leaves nothing new.
    check(corvane::valuesAddedSince(*elements, *elements).empty(), "nothing is added since the same reading");
    std::vector<std::string> taken(elements->begin(), elements->begin() + static_cast<long>(elements->size() / 2));
    auto added = corvane::valuesAddedSince(*elements, taken);
    check(added.size() == elements->size() - taken.size(), "values appended after those taken are kept");
  }
  return 0;
}
