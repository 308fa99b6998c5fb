#include "relay/send_request.h"

#include <algorithm>
#include <cctype>

#include "common/clock.h"
#include "common/json.h"
#include "relay/event_stamp.h"
#include "relay/form.h"

namespace corvane::relay {

void WakeList::add(const std::string& recipient) {
  if (recipient.empty()) {
    everyone = true;
  } else if (std::find(clients.begin(), clients.end(), recipient) == clients.end()) {
    clients.push_back(recipient);
  }
}

namespace {

void appendBuilt(EventStore& store, const std::string& recipient, json::Value event, WakeList& wake) {
  store.append(recipient, [&event](int64_t id, int64_t timestamp) { return stampBuiltEvent(event, id, timestamp); });
  wake.add(recipient);
}

void answerServiceRequest(EventStore& store, const ServiceTable& services, const std::string& client,
                          const json::Value& message, WakeList& wake) {
  int64_t nowMs = unixMillis();
  ServiceResult result = services.call(serviceRequestFrom(message, client, nowMs));
  appendBuilt(store, client, serviceResponseEvent(message, std::move(result.response), nowMs), wake);
  for (auto& push : result.pushes) appendBuilt(store, push.recipient, std::move(push.event), wake);
}

// Most messages are plain: only an object whose text names the channel (or hides it
// behind \u escapes) needs to be decoded to be told apart.
bool mayBeServiceRequest(std::string_view message) {
  if (message.front() != '{') return false;
  if (message.find("\\u") != std::string_view::npos) return true;
  auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
  auto found = std::search(message.begin(), message.end(), kServiceRequestChannel.begin(),
                           kServiceRequestChannel.end(), [&](char a, char b) { return lower(a) == b; });
  return found != message.end();
}

}  // namespace

SendOutcome handleSend(EventStore& store, const ServiceTable& services, const std::string& client,
                       std::string_view formBody, size_t maxPayloadBytes) {
  auto form = decodeForm(formBody);
  if (!form) return {jsonError(400, form.error().message), {}};
  auto payload = form->find("json_payload");
  if (!payload) return {jsonError(400, "missing json_payload"), {}};
  if (payload->size() > maxPayloadBytes) return {jsonError(413, "json_payload too large"), {}};
  auto messages = json::decodeRawArray(*payload);
  if (!messages) return {jsonError(400, "json_payload is not a JSON array"), {}};

  SendOutcome outcome;
  for (const std::string& message : *messages) {
    if (mayBeServiceRequest(message)) {
      auto parsed = json::parse(message);
      if (parsed && isServiceRequest(*parsed)) {
        answerServiceRequest(store, services, client, *parsed, outcome.wake);
        continue;
      }
    }
    store.append({}, [&message](int64_t id, int64_t timestamp) { return stampMessage(message, id, timestamp); });
    outcome.wake.add({});
  }
  json::Value body = json::Value::object();
  body["accepted"] = messages->size();
  body["status"] = "ok";
  outcome.answer = HttpAnswer{200, json::dump(body)};
  return outcome;
}

}  // namespace corvane::relay
