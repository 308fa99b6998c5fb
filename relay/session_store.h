#pragma once
// Where the relay keeps its sessions: one small, storage-shaped interface, so the
// in-memory store can be replaced by a shared one (several relay instances) without
// touching the services. Times are the relay's Unix milliseconds, which every instance
// reads alike. Calls are awaitable and fail with "storage unavailable" when a shared
// storage does not answer; a call waiting on it holds no thread. Implementations are
// safe to call from several threads.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "relay/event_store.h"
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
  /// Counts the writes of this record: a put must name the revision it read (0: the
  /// code is new), so two writers cannot overwrite each other unnoticed.
  int64_t revision = 0;
};

/// A put names the revision it was made from; when another write came first, nothing
/// is written and the caller reads again.
enum class PutOutcome { written, conflict };

/// What a call that returns nothing but may fail yields.
struct Done {};

/// The members a session counts (those seen at or after `sinceMs`) and how many it
/// admits at most.
struct MemberCap {
  int64_t sinceMs = 0;
  size_t limit = SIZE_MAX;
};

enum class Admission { admitted, full };

enum class SessionPhase { live, suspended, expired, gone };

/// When `record` expired (its mark), or when it will unless its host shows a sign of life.
int64_t sessionExpiresAtMs(const SessionRecord& record, const SessionWindows& windows);

/// Where `record` stands at `nowMs`: a session past its window is expired even before
/// the sweep marks it, and an expired one is gone once it has been kept long enough.
SessionPhase sessionPhase(const SessionRecord& record, const SessionWindows& windows, int64_t nowMs);

class SessionStore {
 public:
  template <typename T>
  using Awaitable = boost::asio::awaitable<Result<T>>;

  virtual ~SessionStore() = default;

  virtual Awaitable<std::optional<SessionRecord>> get(std::string code) = 0;
  /// Adds the record (revision 0: only when its code is free), or replaces the one under
  /// its code when that one is still at `record.revision`; the stored revision goes up
  /// by one. A record marked expired loses its members.
  virtual Awaitable<PutOutcome> put(SessionRecord record) = 0;
  /// Forgets the record and its members.
  virtual Awaitable<Done> remove(std::string code) = 0;
  /// The records whose host is `host`, expired ones included.
  virtual Awaitable<std::vector<SessionRecord>> hostedBy(std::string host) = 0;
  /// Records live or suspended at `nowMs` (not marked expired, within their window).
  virtual Awaitable<size_t> activeCount(SessionWindows windows, int64_t nowMs) = 0;

  /// Notes that `member` of the session `code` was present at `nowMs`, unless it is not
  /// yet among the members `cap` counts and those are already at its limit (full). The
  /// count and the write are one step, so concurrent joins through any number of relay
  /// instances never take a session past the cap. A session that is unknown or marked
  /// expired takes no members.
  virtual Awaitable<Admission> admitMember(std::string code, std::string member, int64_t nowMs, MemberCap cap) = 0;
  virtual Awaitable<Done> removeMember(std::string code, std::string member) = 0;
  /// The members of `code` present at or after `sinceMs`, in no particular order.
  virtual Awaitable<std::vector<std::string>> membersSince(std::string code, int64_t sinceMs) = 0;

  /// Applies `windows` at `nowMs`: marks sessions past their window expired (dropping
  /// their state and members), forgets expired sessions kept long enough and members
  /// silent too long.
  virtual Awaitable<Done> sweep(SessionWindows windows, int64_t nowMs) = 0;
};

}  // namespace corvane::relay
