// corvane-relay's HTTP front end from raw request bytes: one relay runs in this process
// (its own event loop on a thread, as in the real binary) and every input is sent to it
// over a fresh loopback connection: request lines, header fields, chunked bodies and
// their trailers, pipelined requests. Besides "no crash": every connection ends once the
// client has sent all, and the answers are whole responses, none after one that closes.
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <thread>

#include "fuzz/fuzz_check.h"
#include "fuzz/http_front_client.h"
#include "lib/beast/event_loop.h"
#include "relay/local_event_store.h"
#include "relay/memory_rate_limits.h"
#include "relay/memory_session_store.h"
#include "relay/relay_server.h"
#include "relay/session_services.h"

namespace relay = corvane::relay;

namespace {

class RelayUnderTest {
 public:
  RelayUnderTest() {
    relay::RelayOptions options;
    options.listenPort = 0;
    options.hold = std::chrono::milliseconds(0);  // a poll is answered at once
    options.maxPayloadBytes = 64 * 1024;
    options.clientPostsPerSecond = 0;
    options.serviceCallsPerSecond = 0;
    options.maxConnections = 64;
    relay::ServiceTable services;
    relay::addSessionServices(services, std::make_shared<relay::MemorySessionStore>(), relay::SessionSettings{});
    auto store = std::make_unique<relay::LocalEventStore>(relay::MemoryStoreLimits{}, 1);
    auto started = relay::RelayServer::start(context_, options, std::move(store), std::move(services),
                                             std::make_shared<relay::MemoryRateLimits>(0));
    corvane::fuzz::check(started.ok(), "the relay starts");
    port_ = (*started)->localEndpoint().port();
    loop_ = std::thread([this] { corvane::beast_http::runEventLoop(context_, "corvane-relay: connection failed"); });
    loop_.detach();  // lives as long as the fuzzer
  }
  uint16_t port() const { return port_; }

 private:
  boost::asio::io_context context_{1};
  uint16_t port_ = 0;
  std::thread loop_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static RelayUnderTest* const relayUnderTest = new RelayUnderTest;  // never ended: its thread runs on
  const std::string received = corvane::fuzz::exchange(relayUnderTest->port(), corvane::fuzz::textOf(data, size));
  corvane::fuzz::checkResponses(received);
  return 0;
}
