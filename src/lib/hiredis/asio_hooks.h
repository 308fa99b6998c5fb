#pragma once
// Drives a hiredis asynchronous context from an Asio event loop: hiredis asks for read
// and write readiness through its ev.addRead/delRead/addWrite/delWrite hooks, and each
// becomes one wait on a posix descriptor wrapping the context's socket. The descriptor
// is never closed here: hiredis owns the socket and calls ev.cleanup before closing it.
#include <boost/asio/io_context.hpp>

struct redisAsyncContext;

namespace corvane::hiredis {

/// Hooks `context` into `io`. From then on hiredis' own calls (commands, frees) start and
/// end the waits; the hooks' state goes when hiredis calls cleanup, and waits already
/// queued then find it detached and do nothing.
void attachToAsio(redisAsyncContext& context, boost::asio::io_context& io);

}  // namespace corvane::hiredis
