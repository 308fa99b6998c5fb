#pragma once
// The event loop of a server whose connections are coroutines.
#include <boost/asio/io_context.hpp>

#include <string_view>

namespace corvane::beast_http {

/// Runs `context` until it runs out of work or is stopped. An exception thrown out of
/// a handler (a step of a composed operation runs outside the coroutine that awaits
/// it, so the coroutine's own completion handler never sees it) is logged as
/// "<logPrefix>: <what>" and the loop goes on: the handler that threw is destroyed with
/// its operation, which ends the one connection it served.
void runEventLoop(boost::asio::io_context& context, std::string_view logPrefix);

}  // namespace corvane::beast_http
