// The control page's API round trip: GET /api/state over one kept-alive connection to
// the real server (a snapshot of the usual size from a backend that answers at once),
// beside a plain Boost.Beast "hello" handler on the same stack measured in the same run.
// Prints one "name value unit" line per figure.
//
//   ui_bench [--requests 20000]
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ui/embedded_page.h"
#include "ui/ui_server.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

void figure(const std::string& name, double value, const char* unit) {
  std::printf("%s %.6g %s\n", name.c_str(), value, unit);
  std::fflush(stdout);
}

// What a host with a few mods shows.
const std::string kSnapshot =
    R"({"mode":"host","host_session_code":"ABCDE-FGHIJ","host_mod_id":"corvane_host","host_track_count":2,)"
    R"("host_connected_clients":3,"joined_track_count":0,"audio_muted":false,)"
    R"("config_path":"/home/player/corvane/audio_sync_config.json",)"
    R"("status_path":"/home/player/corvane/audio_sync_status.json",)"
    R"("installed_mods":["Music Box","Radio Tower","Engine Sounds","Horn Pack"]})";

// The reference: the smallest keep-alive Beast server, one coroutine per connection.
asio::awaitable<void> helloSession(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> request;
    auto [readError, n] = co_await http::async_read(stream, buffer, request, kNoThrow);
    if (readError) co_return;
    http::response<http::string_body> response{http::status::ok, request.version()};
    response.set(http::field::content_type, "text/plain");
    response.body() = "hello";
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    auto [writeError, m] = co_await http::async_write(stream, response, kNoThrow);
    if (writeError) co_return;
  }
}

asio::awaitable<void> helloAccept(tcp::acceptor& acceptor) {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(kNoThrow);
    if (error) co_return;
    asio::co_spawn(acceptor.get_executor(), helloSession(std::move(socket)), asio::detached);
  }
}

// Round trips of GET `target` on one connection; microseconds each.
std::vector<double> roundTrips(uint16_t port, const std::string& target, int requests) {
  asio::io_context context;
  tcp::socket socket(context);
  socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
  socket.set_option(tcp::no_delay(true));
  beast::flat_buffer buffer;
  http::request<http::empty_body> request{http::verb::get, target, 11};
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  std::vector<double> micros;
  micros.reserve(static_cast<size_t>(requests));
  for (int i = 0; i < requests; ++i) {
    auto start = Clock::now();
    http::write(socket, request);
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (response.result() != http::status::ok) {
      std::fprintf(stderr, "unexpected status %u\n", response.result_int());
      std::exit(1);
    }
  }
  return micros;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(p * static_cast<double>(values.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  int requests = 20000;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--requests") == 0) requests = std::stoi(argv[i + 1]);
  }

  corvane::ui::UiBackend backend;
  backend.snapshotJson = [] { return kSnapshot; };
  auto server = corvane::ui::UiServer::start(backend, 0, corvane::ui::embeddedIndexHtml());
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().message.c_str());
    return 1;
  }

  asio::io_context helloContext(1);
  tcp::acceptor acceptor(helloContext, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  asio::co_spawn(helloContext, helloAccept(acceptor), asio::detached);
  std::thread helloThread([&] { helloContext.run(); });
  const uint16_t helloPort = acceptor.local_endpoint().port();

  // A short warm-up for each, then the measured runs one after the other.
  roundTrips((*server)->port(), "/api/state", 500);
  roundTrips(helloPort, "/", 500);
  auto state = roundTrips((*server)->port(), "/api/state", requests);
  auto hello = roundTrips(helloPort, "/", requests);

  figure("ui_state_round_trip_p50", percentile(state, 0.50), "us");
  figure("ui_state_round_trip_p99", percentile(state, 0.99), "us");
  figure("beast_hello_round_trip_p50", percentile(hello, 0.50), "us");
  figure("beast_hello_round_trip_p99", percentile(hello, 0.99), "us");
  figure("ui_state_vs_hello_p50_ratio", percentile(state, 0.50) / percentile(hello, 0.50), "x");
  figure("ui_state_vs_hello_p99_ratio", percentile(state, 0.99) / percentile(hello, 0.99), "x");

  helloContext.stop();
  helloThread.join();
  (*server)->stop();
  return 0;
}
