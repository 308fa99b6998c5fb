#include "relay/send_request.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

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

void addBuilt(std::vector<NewEvent>& events, const std::string& recipient, const json::Value& event, WakeList& wake,
              bool charged = true) {
  events.push_back(NewEvent{recipient, json::dump(event), true, charged});
  wake.add(recipient);
}

// False when the service's storage failed: then nothing is answered.
boost::asio::awaitable<bool> answerServiceRequest(const ServiceTable& services, const std::string& client,
                                                  const json::Value& message, std::vector<NewEvent>& events,
                                                  SendOutcome& outcome) {
  int64_t nowMs = unixMillis();
  ServiceRequest request = serviceRequestFrom(message, client, nowMs);
  std::string name = services.runs(request.service) ? request.service : std::string();
  auto called = co_await services.call(std::move(request));
  if (!called) {
    outcome.serviceCalls.push_back(ServiceCallOutcome{std::move(name), true});
    co_return false;
  }
  ServiceResult& result = *called;
  outcome.serviceCalls.push_back(ServiceCallOutcome{std::move(name), result.response.contains("error")});
  addBuilt(events, client, serviceResponseEvent(message, std::move(result.response), nowMs), outcome.wake);
  // What a service pushes to others (a host's broadcast to every member) is charged to
  // nobody's share: charged to the caller, a host with many members would run out of
  // share after a few dozen broadcasts and then lose even its heartbeats. The service
  // call limit and the store's budget bound it.
  for (auto& push : result.pushes) addBuilt(events, push.recipient, push.event, outcome.wake, false);
  co_return true;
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

std::string refusalReason(const std::vector<std::string>& channels) {
  std::string reason = "reserved channel:";
  for (size_t i = 0; i < channels.size(); ++i) reason += (i == 0 ? " " : ", ") + channels[i];
  return reason;
}

}  // namespace

std::optional<HttpAnswer> shareRefusal(const StoreUsage& cost, const StoreUsage& used, const ClientShare& share) {
  if (cost.events > share.events || cost.bytes > share.bytes) {
    return jsonError(413, "json_payload is larger than a client's share of the relay");
  }
  if (used.events + cost.events > share.events || used.bytes + cost.bytes > share.bytes) {
    return jsonError(429, "client share of the relay is full; retry when older events expire");
  }
  return std::nullopt;
}

std::variant<SendPlan, HttpAnswer> planSend(const std::string& client, std::string_view formBody,
                                            const SendLimits& limits) {
  auto form = decodeForm(formBody);
  if (!form) return jsonError(400, form.error().message);
  auto payload = form->find("json_payload");
  if (!payload) return jsonError(400, "missing json_payload");
  if (payload->size() > limits.maxPayloadBytes) return jsonError(413, "json_payload too large");
  // Checked whole, before splitting: the split would repair invalid UTF-8 and refuse
  // deep nesting more vaguely, and one scan covers every message.
  if (auto reason = undecodablePayloadReason(*payload)) return jsonError(400, *reason);
  auto messages = json::decodeRawArray(*payload);
  if (!messages) return jsonError(400, "json_payload is not a JSON array");

  SendPlan plan;
  plan.messages = std::move(*messages);
  for (size_t i = 0; i < plan.messages.size(); ++i) {
    const std::string& message = plan.messages[i];
    if (auto channel = reservedChannelOf(message)) {
      ++plan.refused;
      auto& names = plan.refusedChannels;
      if (std::find(names.begin(), names.end(), *channel) == names.end()) names.push_back(*channel);
      continue;
    }
    plan.kept.push_back(i);
    // Estimated the way the store counts an event (a service answer is about its
    // request's size).
    plan.cost.events += 1;
    plan.cost.bytes += message.size() + kStampBytes + client.size() + MemoryEventStore::kEntryOverhead;
  }
  return plan;
}

boost::asio::awaitable<SendOutcome> buildSend(const ServiceTable& services, const std::string& client,
                                              const SendPlan& plan, std::vector<NewEvent>& events) {
  SendOutcome outcome;
  outcome.refusedChannels = plan.refusedChannels;
  events.reserve(plan.kept.size());
  for (size_t index : plan.kept) {
    const std::string& message = plan.messages[index];
    if (mayBeServiceRequest(message)) {
      auto parsed = json::parse(message);
      if (parsed && isServiceRequest(*parsed)) {
        if (co_await answerServiceRequest(services, client, *parsed, events, outcome)) continue;
        events.clear();
        outcome.wake = WakeList{};
        outcome.answer = jsonError(503, kStorageUnavailable);
        outcome.storageFailed = true;
        co_return outcome;
      }
    }
    events.push_back(NewEvent{{}, message, false});
    outcome.wake.add({});
  }
  json::Value body = json::Value::object();
  body["accepted"] = plan.kept.size();
  body["status"] = "ok";
  if (plan.refused > 0) {
    body["refused"] = plan.refused;
    body["refused_reason"] = refusalReason(plan.refusedChannels);
  }
  outcome.answer = HttpAnswer{200, json::dump(body)};
  co_return outcome;
}

SendOutcome handleSend(MemoryEventStore& store, const ServiceTable& services, const std::string& client,
                       std::string_view formBody, const SendLimits& limits) {
  auto planned = planSend(client, formBody, limits);
  if (auto* refusal = std::get_if<HttpAnswer>(&planned)) return SendOutcome{std::move(*refusal), {}, {}, {}, false};
  const SendPlan& plan = std::get<SendPlan>(planned);
  if (auto refusal = shareRefusal(plan.cost, store.usageOf(client), limits.share)) {
    return SendOutcome{std::move(*refusal), {}, {}, {}, false};
  }
  std::vector<NewEvent> events;
  // The services answer at once over a store in memory: a private loop runs them.
  boost::asio::io_context loop;
  auto built = boost::asio::co_spawn(loop, buildSend(services, client, plan, events), boost::asio::use_future);
  loop.run();
  SendOutcome outcome = built.get();
  appendAll(store, client, events);
  return outcome;
}

}  // namespace corvane::relay
