/*
 * Derives a session's deadline and phase purely from its record's timestamps and the windows,
 * without touching storage.
 */
#include "relay/session_store.h"

namespace corvane::relay {

// An expiry mark wins over suspension, and suspension wins over the heartbeat. For example, a
// session suspended at 1000 ms with default windows expires at 121000.
int64_t sessionExpiresAtMs(const SessionRecord& record, const SessionWindows& windows) {
  if (record.expiredAtMs > 0) return record.expiredAtMs;
  if (record.suspendedAtMs > 0) return record.suspendedAtMs + windows.suspendMs;
  return record.heartbeatAtMs + windows.expiryMs;
}

SessionPhase sessionPhase(const SessionRecord& record, const SessionWindows& windows, int64_t nowMs) {
  int64_t expiresAt = sessionExpiresAtMs(record, windows);
  if (record.expiredAtMs == 0 && nowMs <= expiresAt) {
    return record.suspendedAtMs > 0 ? SessionPhase::suspended : SessionPhase::live;
  }
  // With the default expiredKeptMs of 600000, a session stays expired until 600000 ms past its
  // deadline and is gone after that.
  return nowMs - expiresAt > windows.expiredKeptMs ? SessionPhase::gone : SessionPhase::expired;
}

}  // namespace corvane::relay
