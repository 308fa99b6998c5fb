#include "lib/hiredis/asio_hooks.h"

#include <hiredis/async.h>

#include <boost/asio/posix/stream_descriptor.hpp>

#include <memory>

namespace corvane::hiredis {

namespace {

namespace asio = boost::asio;

// One per context. Waits in flight hold it alive; hiredis holds a raw pointer to it in
// ev.data (through `self`) until cleanup.
struct Hooks : std::enable_shared_from_this<Hooks> {
  Hooks(redisAsyncContext& ac, asio::io_context& io) : context(&ac), descriptor(io, ac.c.fd) {}

  redisAsyncContext* context;  ///< null once hiredis has cleaned up
  asio::posix::stream_descriptor descriptor;
  bool wantRead = false;
  bool wantWrite = false;
  bool readWaiting = false;
  bool writeWaiting = false;
  std::shared_ptr<Hooks> self;  ///< keeps the hooks while hiredis may still call them

  void waitRead() {
    if (readWaiting || !context) return;
    readWaiting = true;
    descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                          [hooks = shared_from_this()](const boost::system::error_code& ec) {
                            hooks->readWaiting = false;
                            if (ec || !hooks->context || !hooks->wantRead) return;
                            redisAsyncHandleRead(hooks->context);  // may free the context
                            if (hooks->context && hooks->wantRead) hooks->waitRead();
                          });
  }

  void waitWrite() {
    if (writeWaiting || !context) return;
    writeWaiting = true;
    descriptor.async_wait(asio::posix::stream_descriptor::wait_write,
                          [hooks = shared_from_this()](const boost::system::error_code& ec) {
                            hooks->writeWaiting = false;
                            if (ec || !hooks->context || !hooks->wantWrite) return;
                            redisAsyncHandleWrite(hooks->context);  // may free the context
                            if (hooks->context && hooks->wantWrite) hooks->waitWrite();
                          });
  }

  void detach() {
    context = nullptr;
    wantRead = wantWrite = false;
    // Ends the waits in flight and hands the socket back to hiredis, which closes it.
    (void)descriptor.release();
  }
};

Hooks& hooksOf(void* data) { return *static_cast<Hooks*>(data); }

}  // namespace

void attachToAsio(redisAsyncContext& context, asio::io_context& io) {
  auto hooks = std::make_shared<Hooks>(context, io);
  hooks->self = hooks;
  context.ev.data = hooks.get();
  context.ev.addRead = [](void* data) {
    Hooks& h = hooksOf(data);
    h.wantRead = true;
    h.waitRead();
  };
  context.ev.delRead = [](void* data) { hooksOf(data).wantRead = false; };
  context.ev.addWrite = [](void* data) {
    Hooks& h = hooksOf(data);
    h.wantWrite = true;
    h.waitWrite();
  };
  context.ev.delWrite = [](void* data) { hooksOf(data).wantWrite = false; };
  context.ev.cleanup = [](void* data) {
    Hooks& h = hooksOf(data);
    std::shared_ptr<Hooks> last = std::move(h.self);  // the waits' copies may outlive this
    h.detach();
  };
  // A non-blocking connect completes when the socket turns writable.
  context.ev.addWrite(context.ev.data);
}

}  // namespace corvane::hiredis
