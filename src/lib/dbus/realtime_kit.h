#pragma once
// RealtimeKit (org.freedesktop.RealtimeKit1 on the system bus): the desktop service
// that puts an unprivileged user's threads on realtime scheduling, within limits it
// publishes. It grants SCHED_RR with SCHED_RESET_ON_FORK, so threads started later do
// not inherit it, and only to a process whose RLIMIT_RTTIME (soft and hard) is at most
// its RTTimeUSecMax.
#include <chrono>
#include <cstdint>
#include <optional>
#include <sys/types.h>

#include "common/error.h"
#include "lib/dbus/dbus_connection.h"

namespace corvane::lib {

class RealtimeKit {
 public:
  /// How long any one exchange with the bus or the service may take.
  static constexpr std::chrono::milliseconds kCallTimeout{1000};

  /// Connects over the system bus and reads the service's limits. The error says why
  /// there is no service to ask: no library, no bus, or the service's own answer
  /// (e.g. "org.freedesktop.DBus.Error.ServiceUnknown: ...").
  static Result<RealtimeKit> connect();

  /// The highest SCHED_RR priority the service grants.
  int maxRealtimePriority() const { return maxRealtimePriority_; }
  /// The longest RLIMIT_RTTIME, in microseconds, the service accepts.
  int64_t rttimeUsecMax() const { return rttimeUsecMax_; }

  /// Asks for SCHED_RR at `priority` for thread `tid` of this process.
  std::optional<DbusError> makeThreadRealtime(pid_t tid, int priority);

 private:
  RealtimeKit(DbusConnection connection, int maxRealtimePriority, int64_t rttimeUsecMax)
      : connection_(std::move(connection)),
        maxRealtimePriority_(maxRealtimePriority),
        rttimeUsecMax_(rttimeUsecMax) {}

  DbusConnection connection_;
  int maxRealtimePriority_ = 0;
  int64_t rttimeUsecMax_ = 0;
};

}  // namespace corvane::lib
