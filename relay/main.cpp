// corvane-relay: the self-hostable relay server the Corvane daemon posts to and polls.
#include <malloc.h>
#include <sys/resource.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/log.h"
#include "common/version.h"
#include "lib/beast/event_loop.h"
#include "lib/hiredis/redis_url.h"
#include "relay/local_event_store.h"
#include "relay/memory_rate_limits.h"
#include "relay/memory_session_store.h"
#include "relay/redis_event_store.h"
#include "relay/redis_rate_limits.h"
#include "relay/redis_session_store.h"
#include "relay/relay_options.h"
#include "relay/relay_server.h"
#include "relay/session_services.h"

namespace {

using namespace corvane;
using namespace corvane::relay;

// Every held poll is an open connection: allow as many as the system lets us. Returns
// the open file limit in force afterwards.
uint64_t raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      limit = raised;
    } else {
      logLine("corvane-relay: could not raise the open file limit");
    }
  }
  return limit.rlim_cur == RLIM_INFINITY ? uint64_t{1} << 20 : static_cast<uint64_t>(limit.rlim_cur);
}

SessionSettings sessionSettings(const RelayOptions& options) {
  SessionSettings settings;
  settings.windows.expiryMs = options.sessionExpiry.count();
  settings.windows.suspendMs = options.sessionSuspend.count();
  settings.windows.memberMs = options.sessionMemberWindow.count();
  settings.maxSessions = options.maxSessions;
  return settings;
}

// The services as the options set them up: the session services over `sessions`, and
// each client's call rate counted in `callRates`.
ServiceTable relayServices(const RelayOptions& options, std::shared_ptr<SessionStore> sessions,
                           std::shared_ptr<RateLimits> callRates) {
  ServiceTable services;
  addSessionServices(services, std::move(sessions), sessionSettings(options));
  if (options.serviceCallsPerSecond > 0) services.limitCallsPerClient(std::move(callRates));
  return services;
}

std::string printable(const boost::asio::ip::tcp::endpoint& endpoint) {
  // fmt rather than string concatenation: g++ 12 at -O2 warns falsely (-Wrestrict) on
  // the inlined concatenation.
  auto address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parseRelayOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!options) {
    std::fprintf(stderr, "corvane-relay: %s\n", options.error().message.c_str());
    return 2;
  }
  if (options->help) {
    std::fputs(relayUsage().c_str(), stdout);
    return 0;
  }
  if (options->version) {
    std::printf("corvane-relay %s\n", std::string(corvaneVersion()).c_str());
    return 0;
  }
  // Event texts up to a megabyte come and go all the time: from 128 KiB on, each gets
  // pages of its own that go back to the system when it expires. Otherwise glibc raises
  // this threshold as large blocks are freed, and the heap's holes keep the process well
  // above its store budget.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  uint64_t openFileLimit = raiseDescriptorLimit();
  // Connections stay below the open file limit, whatever was asked for: running out of
  // descriptors would stall accepting (new clients would wait in the listen queue).
  const size_t connectionCeiling = defaultMaxConnections(openFileLimit);
  if (options->maxConnections > connectionCeiling) {
    logf("corvane-relay: --max-connections {} is more than the open file limit of {} allows; using {}",
         options->maxConnections, openFileLimit, connectionCeiling);
  }
  if (options->maxConnections == 0 || options->maxConnections > connectionCeiling) {
    options->maxConnections = connectionCeiling;
  }
  std::signal(SIGPIPE, SIG_IGN);
  if (options->testFaults.active()) logLine("corvane-relay: test faults are switched on");

  boost::asio::io_context context(1);
  std::unique_ptr<EventStore> store;
  // With Redis, each client's rates are kept there too (over one connection of their
  // own), so every instance counts against the same buckets.
  std::shared_ptr<hiredis::AsyncConnection> rateLink;
  auto rateLimits = [&rateLink](RateKind kind, double perSecond) -> std::shared_ptr<RateLimits> {
    if (rateLink && perSecond > 0) return std::make_shared<RedisRateLimits>(rateLink, kind, perSecond);
    return std::make_shared<MemoryRateLimits>(perSecond);
  };
  std::shared_ptr<SessionStore> sessions;
  if (!options->redisUrl.empty()) {
    auto address = hiredis::parseRedisUrl(options->redisUrl);
    if (!address) {
      std::fprintf(stderr, "corvane-relay: %s\n", address.error().message.c_str());
      return 2;
    }
    store = std::make_unique<RedisEventStore>(context, *address, RedisStoreLimits{options->retention, options->maxEvents});
    rateLink = std::make_shared<hiredis::AsyncConnection>(context, *address);
    rateLink->start();
    // Sessions live beside the events, so every instance serves every session and a
    // restart forgets none.
    auto redisSessions =
        std::make_shared<RedisSessionStore>(context, *address, sessionSettings(*options).windows, options->maxSessions);
    redisSessions->start();
    sessions = std::move(redisSessions);
  } else {
    // Ids continue from the start time in microseconds, so a restarted relay never hands
    // out ids its clients have already moved past (and they stay exact as doubles).
    store = std::make_unique<LocalEventStore>(
        MemoryStoreLimits{options->retention, options->maxEvents, options->maxStoreBytes}, unixNanos() / 1000);
    sessions = std::make_shared<MemorySessionStore>(options->maxSessions);
  }
  logLine(fmt::format("{} version={}", startupLine(*options, store->describe()), corvaneVersion()));
  auto server = RelayServer::start(
      context, *options, std::move(store),
      relayServices(*options, std::move(sessions), rateLimits(RateKind::service, options->serviceCallsPerSecond)),
      rateLimits(RateKind::post, options->clientPostsPerSecond));
  if (!server) {
    logf("corvane-relay: {}", server.error().message);
    return 1;
  }
  std::printf("corvane-relay: listening on %s\n", printable((*server)->localEndpoint()).c_str());
  std::fflush(stdout);

  boost::asio::signal_set signals(context, SIGINT, SIGTERM);
  signals.async_wait([&context](const boost::system::error_code& ec, int signalNumber) {
    if (ec) return;
    logf("corvane-relay: signal {}, stopping", signalNumber);
    context.stop();
  });
  // A failure in one connection's handling ends that connection, never the relay.
  beast_http::runEventLoop(context, "corvane-relay: connection failed");
  return 0;
}
