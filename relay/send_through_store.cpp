/*
 * Runs one send against an awaited EventStore. planSend checks the form, and the client's current
 * usage is read and checked against its share. buildSend then runs the service calls and gathers
 * the events, which are appended in a single call. A store that fails to answer at any of these
 * steps makes the post a 503, and nothing of it is kept.
 */
#include "relay/send_through_store.h"

#include <variant>

namespace corvane::relay {

boost::asio::awaitable<SendOutcome> sendThroughStore(EventStore& store, const ServiceTable& services,
                                                     const std::string& client, std::string_view formBody,
                                                     const SendLimits& limits) {
  auto refuse = [](HttpAnswer answer) { return SendOutcome{std::move(answer), {}, {}, {}, false}; };
  auto planned = planSend(client, formBody, limits);
  if (auto* refusal = std::get_if<HttpAnswer>(&planned)) co_return refuse(std::move(*refusal));
  const SendPlan& plan = std::get<SendPlan>(planned);
  auto used = co_await store.usageOf(client);
  // Usage is read before buildSend, so a post refused here or by its share calls no service.
  if (!used) co_return refuse(jsonError(503, kStorageUnavailable));
  if (auto refusal = shareRefusal(plan.cost, *used, limits.share)) co_return refuse(std::move(*refusal));

  std::vector<NewEvent> events;
  SendOutcome outcome = co_await buildSend(services, client, plan, events);
  // buildSend has already set the 503 and left the events empty, so there is nothing to append.
  if (outcome.storageFailed) co_return outcome;
  // With no events to keep, the store is not asked and the 200 answer stands.
  if (!events.empty()) {
    auto appended = co_await store.append(client, std::move(events));
    if (!appended) {
      // The service calls ran: they are counted, though their answers were not kept.
      SendOutcome failed = refuse(jsonError(503, kStorageUnavailable));
      failed.serviceCalls = std::move(outcome.serviceCalls);
      co_return failed;
    }
  }
  co_return outcome;
}

}  // namespace corvane::relay
