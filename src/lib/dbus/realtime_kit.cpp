/*
 * Opens the system bus, reads RealtimeKit's two published limits once and keeps them with the
 * connection. makeThreadRealtime then asks over that same connection, with each exchange bounded
 * by kCallTimeout.
 */
#include "lib/dbus/realtime_kit.h"

#include <algorithm>
#include <utility>

namespace corvane::lib {

namespace {

const DbusObject kRealtimeKit{"org.freedesktop.RealtimeKit1", "/org/freedesktop/RealtimeKit1",
                              "org.freedesktop.RealtimeKit1"};

}  // namespace

Result<RealtimeKit> RealtimeKit::connect() {
  auto connection = DbusConnection::openSystemBus(kCallTimeout);
  if (!connection) return connection.error();
  int64_t maxPriority = 0;
  int64_t rttimeMax = 0;
  // A failure reading either property ends the connect.
  for (auto [name, value] : {std::pair{"MaxRealtimePriority", &maxPriority}, std::pair{"RTTimeUSecMax", &rttimeMax}}) {
    if (auto failure = connection->integerProperty(kRealtimeKit, name, *value, kCallTimeout)) {
      return Error{failure->describe()};
    }
  }
  // Clamped into 0..99: a published 120 becomes 99 and -3 becomes 0. The time limit is kept as
  // read.
  return RealtimeKit(std::move(*connection), static_cast<int>(std::clamp<int64_t>(maxPriority, 0, 99)), rttimeMax);
}

std::optional<DbusError> RealtimeKit::makeThreadRealtime(pid_t tid, int priority) {
  // The thread id is sent as type t and the priority as type u.
  return connection_.call(kRealtimeKit, "MakeThreadRealtime",
                          {static_cast<uint64_t>(tid), static_cast<uint32_t>(priority)}, kCallTimeout);
}

}  // namespace corvane::lib
