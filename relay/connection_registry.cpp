/*
 * Each connection's Slot sits in either idle_ or busy_ and moves between them by splice, which
 * keeps its stored iterator valid; state_ records which list holds it, so the destructor erases
 * from the right one.
 */
#include "relay/connection_registry.h"

namespace corvane::relay {

ConnectionRegistry::Slot::Slot(ConnectionRegistry& registry, boost::asio::ip::tcp::socket& socket)
    : registry_(registry), socket_(socket) {
  if (registry_.starting_ > 0) --registry_.starting_;
  // The slot is inserted as busy first because markIdle acts only on a busy slot; that call then
  // moves it to the back of idle_.
  position_ = registry_.busy_.insert(registry_.busy_.end(), this);
  markIdle();
}

ConnectionRegistry::Slot::~Slot() {
  if (state_ == State::idle) registry_.idle_.erase(position_);
  if (state_ == State::busy) registry_.busy_.erase(position_);
}

void ConnectionRegistry::Slot::markIdle() {
  if (state_ != State::busy) return;
  registry_.idle_.splice(registry_.idle_.end(), registry_.busy_, position_);
  state_ = State::idle;
}

void ConnectionRegistry::Slot::markBusy() {
  if (state_ != State::idle) return;
  registry_.busy_.splice(registry_.busy_.end(), registry_.idle_, position_);
  state_ = State::busy;
}

bool ConnectionRegistry::shedOldestIdle() {
  if (idle_.empty()) return false;
  Slot* oldest = idle_.front();
  idle_.pop_front();
  // Marking the slot shed before closing means its destructor erases nothing, and markIdle or
  // markBusy never put it back in a list.
  oldest->state_ = Slot::State::shed;
  // Closing gives the descriptor back at once; the pending read completes with an error.
  boost::system::error_code ignored;
  oldest->socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  oldest->socket_.close(ignored);
  return true;
}

}  // namespace corvane::relay
