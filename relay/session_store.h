#pragma once
// Where the relay keeps its sessions: one small, storage-shaped interface, so the
// in-memory store can be replaced by a shared one (several relay instances) without
// touching the services. Times are the relay's Unix milliseconds, which every instance
// reads alike. Implementations are safe to call from several threads.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/session_state.h"

namespace corvane::relay {

/// How long sessions and members last without a sign of life.
struct SessionWindows {
  int64_t expiryMs = 45000;        ///< a live session without a heartbeat for this long expires
  int64_t suspendMs = 120000;      ///< a suspended session stays reclaimable this long
  int64_t memberMs = 30000;        ///< a member silent for this long no longer counts
  int64_t expiredKeptMs = 600000;  ///< an expired session answers "session expired" this long
};

struct SessionRecord {
  std::string code;  ///< normal form
  std::string host;  ///< the host's client token
  std::string modId;
  SessionState state;
  int64_t createdAtMs = 0;
  int64_t heartbeatAtMs = 0;  ///< the host's last sign of life
  int64_t suspendedAtMs = 0;  ///< 0: not suspended
  int64_t expiredAtMs = 0;    ///< 0: not (yet) marked expired; then state and members are gone
};

enum class SessionPhase { live, suspended, expired, gone };

/// When `record` expired (its mark), or when it will unless its host shows a sign of life.
int64_t sessionExpiresAtMs(const SessionRecord& record, const SessionWindows& windows);

/// Where `record` stands at `nowMs`: a session past its window is expired even before
/// the sweep marks it, and an expired one is gone once it has been kept long enough.
SessionPhase sessionPhase(const SessionRecord& record, const SessionWindows& windows, int64_t nowMs);

class SessionStore {
 public:
  virtual ~SessionStore() = default;

  virtual std::optional<SessionRecord> get(std::string_view code) const = 0;
  /// Adds the record, or replaces the one under its code.
  virtual void put(const SessionRecord& record) = 0;
  /// Forgets the record and its members.
  virtual void remove(std::string_view code) = 0;
  /// The records whose host is `host`, expired ones included.
  virtual std::vector<SessionRecord> hostedBy(std::string_view host) const = 0;
  /// Records not marked expired.
  virtual size_t activeCount() const = 0;

  /// Notes that `member` of the session `code` was present at `nowMs`.
  virtual void touchMember(std::string_view code, std::string_view member, int64_t nowMs) = 0;
  virtual void removeMember(std::string_view code, std::string_view member) = 0;
  /// The members of `code` present at or after `sinceMs`, in no particular order.
  virtual std::vector<std::string> membersSince(std::string_view code, int64_t sinceMs) const = 0;

  /// Applies `windows` at `nowMs`: marks sessions past their window expired (dropping
  /// their state and members), forgets expired sessions kept long enough and members
  /// silent too long.
  virtual void sweep(const SessionWindows& windows, int64_t nowMs) = 0;
};

}  // namespace corvane::relay
