#include "relay/send_request.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "common/clock.h"
#include "common/json.h"
#include "relay/event_stamp.h"
#include "relay/form.h"
#include "relay/memory_event_store.h"
#include "relay/message_checks.h"

namespace corvane::relay {

void WakeList::add(const std::string& recipient) {
  if (recipient.empty()) {
    everyone = true;
  } else if (std::find(clients.begin(), clients.end(), recipient) == clients.end()) {
    clients.push_back(recipient);
  }
}

namespace {

// What the relay's stamp adds to a message ("bridge_event_id" and "server_timestamp").
constexpr size_t kStampBytes = 80;

void appendBuilt(EventStore& store, const std::string& recipient, const std::string& owner, json::Value event,
                 WakeList& wake) {
  store.append(recipient, owner,
               [&event](int64_t id, int64_t timestamp) { return stampBuiltEvent(event, id, timestamp); });
  wake.add(recipient);
}

void answerServiceRequest(EventStore& store, const ServiceTable& services, const std::string& client,
                          const json::Value& message, WakeList& wake) {
  int64_t nowMs = unixMillis();
  ServiceResult result = services.call(serviceRequestFrom(message, client, nowMs));
  appendBuilt(store, client, client, serviceResponseEvent(message, std::move(result.response), nowMs), wake);
  // What a service pushes to others (a host's broadcast to every member) is charged to
  // nobody's share: charged to the caller, a host with many members would run out of
  // share after a few dozen broadcasts and then lose even its heartbeats. The service
  // call limit and the store's budget bound it.
  for (auto& push : result.pushes) appendBuilt(store, push.recipient, {}, std::move(push.event), wake);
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

// What the messages to keep will cost the client's share, estimated before storing
// them the way the store counts an event (a service answer is about its request's size).
StoreUsage costOf(const std::vector<const std::string*>& kept, const std::string& client) {
  StoreUsage cost;
  for (const std::string* message : kept) {
    cost.events += 1;
    cost.bytes += message->size() + kStampBytes + client.size() + MemoryEventStore::kEntryOverhead;
  }
  return cost;
}

// Refuses the post when the client's share cannot take it: for ever (413) when the
// post alone is larger than the share, for now (429) when the share is in use.
std::optional<HttpAnswer> shareRefusal(const StoreUsage& cost, const StoreUsage& used, const ClientShare& share) {
  if (cost.events > share.events || cost.bytes > share.bytes) {
    return jsonError(413, "json_payload is larger than a client's share of the relay");
  }
  if (used.events + cost.events > share.events || used.bytes + cost.bytes > share.bytes) {
    return jsonError(429, "client share of the relay is full; retry when older events expire");
  }
  return std::nullopt;
}

std::string refusalReason(const std::vector<std::string>& channels) {
  std::string reason = "reserved channel:";
  for (size_t i = 0; i < channels.size(); ++i) reason += (i == 0 ? " " : ", ") + channels[i];
  return reason;
}

}  // namespace

SendOutcome handleSend(EventStore& store, const ServiceTable& services, const std::string& client,
                       std::string_view formBody, const SendLimits& limits) {
  auto form = decodeForm(formBody);
  if (!form) return {jsonError(400, form.error().message), {}, {}};
  auto payload = form->find("json_payload");
  if (!payload) return {jsonError(400, "missing json_payload"), {}, {}};
  if (payload->size() > limits.maxPayloadBytes) return {jsonError(413, "json_payload too large"), {}, {}};
  // Checked whole, before splitting: the split would repair invalid UTF-8 and refuse
  // deep nesting more vaguely, and one scan covers every message.
  if (auto reason = undecodablePayloadReason(*payload)) return {jsonError(400, *reason), {}, {}};
  auto messages = json::decodeRawArray(*payload);
  if (!messages) return {jsonError(400, "json_payload is not a JSON array"), {}, {}};

  SendOutcome outcome;
  std::vector<const std::string*> kept;
  size_t refused = 0;
  for (const std::string& message : *messages) {
    if (auto channel = reservedChannelOf(message)) {
      ++refused;
      auto& names = outcome.refusedChannels;
      if (std::find(names.begin(), names.end(), *channel) == names.end()) names.push_back(*channel);
      continue;
    }
    kept.push_back(&message);
  }
  if (auto refusal = shareRefusal(costOf(kept, client), store.usageOf(client), limits.share)) {
    return {std::move(*refusal), {}, {}};
  }

  for (const std::string* message : kept) {
    if (mayBeServiceRequest(*message)) {
      auto parsed = json::parse(*message);
      if (parsed && isServiceRequest(*parsed)) {
        answerServiceRequest(store, services, client, *parsed, outcome.wake);
        continue;
      }
    }
    store.append({}, client,
                 [message](int64_t id, int64_t timestamp) { return stampMessage(*message, id, timestamp); });
    outcome.wake.add({});
  }
  json::Value body = json::Value::object();
  body["accepted"] = kept.size();
  body["status"] = "ok";
  if (refused > 0) {
    body["refused"] = refused;
    body["refused_reason"] = refusalReason(outcome.refusedChannels);
  }
  outcome.answer = HttpAnswer{200, json::dump(body)};
  return outcome;
}

}  // namespace corvane::relay
