#pragma once
// The relay's open connections, so it can stay below its descriptor limit: a connection
// is idle while it waits for a request (a fresh one, a kept-alive one between requests,
// or one whose client is still dribbling its header), busy otherwise. When the relay is
// full, the connection idle the longest is closed to make room.
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <list>

namespace corvane::relay {

class ConnectionRegistry {
 public:
  /// One connection's place in the registry, held by its session for as long as it
  /// runs. It starts idle.
  class Slot {
   public:
    Slot(ConnectionRegistry& registry, boost::asio::ip::tcp::socket& socket);
    ~Slot();
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    /// Waiting for a request: first in line to be shed, after those idle longer.
    void markIdle();
    /// A request is being read or served: never shed.
    void markBusy();

   private:
    friend class ConnectionRegistry;
    enum class State { idle, busy, shed };

    ConnectionRegistry& registry_;
    boost::asio::ip::tcp::socket& socket_;
    State state_ = State::busy;
    std::list<Slot*>::iterator position_;
  };

  /// Counts a connection just accepted whose session has not started yet (its Slot
  /// takes over the count).
  void expectSession() { ++starting_; }

  /// Connections open and not shed.
  size_t open() const { return idle_.size() + busy_.size() + starting_; }
  size_t idle() const { return idle_.size(); }

  /// Closes the connection that has been idle the longest; false when none is idle.
  /// Its session sees its pending read fail and ends.
  bool shedOldestIdle();

 private:
  std::list<Slot*> idle_;  ///< in the order they became idle
  std::list<Slot*> busy_;
  size_t starting_ = 0;
};

}  // namespace corvane::relay
