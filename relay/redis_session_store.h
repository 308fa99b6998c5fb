#pragma once
// The relay's sessions in Redis, shared by every relay instance on the same server and
// kept across restarts (with persistence on). Each session is a hash that expires when
// it would be forgotten anyway: its window (live: heartbeat + expiry, suspended:
// suspend + reclaim window) plus the time an expired session is remembered. Members are
// a sorted set scored by when each was last seen; a host's codes are a set; live and
// expired sessions are two sorted sets scored by when they expire or expired, which
// give the active count and the sweep's work alike for every instance.
//
// Every write is one script: a put names the revision it read and lands only when the
// session is still at it, so two instances updating one session never overwrite each
// other unnoticed. Expiry times are the relay's Unix milliseconds, so instances and the
// Redis server must share the wall clock.
#include <boost/asio/io_context.hpp>

#include "lib/hiredis/async_connection.h"
#include "relay/session_store.h"

namespace corvane::relay {

class RedisSessionStore final : public SessionStore {
 public:
  /// Keys begin with the event store's prefix, "corvane:relay:". `windows` sets the
  /// keys' expiry; the sweep takes the same.
  RedisSessionStore(boost::asio::io_context& io, hiredis::ServerAddress address, SessionWindows windows,
                    size_t maxExpiredKept = 10000, hiredis::ConnectionOptions options = {});

  /// Connects, and reconnects whenever the link is lost.
  void start() { connection_.start(); }
  bool connected() const { return connection_.connected(); }

  Awaitable<std::optional<SessionRecord>> get(std::string code) override;
  Awaitable<PutOutcome> put(SessionRecord record) override;
  Awaitable<Done> remove(std::string code) override;
  Awaitable<std::vector<SessionRecord>> hostedBy(std::string host) override;
  Awaitable<size_t> activeCount(SessionWindows windows, int64_t nowMs) override;
  Awaitable<Admission> admitMember(std::string code, std::string member, int64_t nowMs, MemberCap cap) override;
  Awaitable<Done> removeMember(std::string code, std::string member) override;
  Awaitable<std::vector<std::string>> membersSince(std::string code, int64_t sinceMs) override;
  Awaitable<Done> sweep(SessionWindows windows, int64_t nowMs) override;

 private:
  Awaitable<hiredis::Reply> script(const char* source, std::vector<std::string> args);

  SessionWindows windows_;
  size_t maxExpiredKept_;
  hiredis::AsyncConnection connection_;
};

}  // namespace corvane::relay
