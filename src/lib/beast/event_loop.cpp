/*
 * Restarts io_context::run after each exception a handler throws, logging it with the prefix;
 * returns only when run() ends without throwing.
 */
#include "lib/beast/event_loop.h"

#include <exception>

#include "common/log.h"

namespace corvane::beast_http {

void runEventLoop(boost::asio::io_context& context, std::string_view logPrefix) {
  while (true) {
    try {
      context.run();
      return;
    } catch (const std::exception& e) {
      logf("{}: {}", logPrefix, e.what());
    } catch (...) {
      logf("{}: unknown exception", logPrefix);
    }
  }
}

}  // namespace corvane::beast_http
