/*
 * Keeps each session record, together with when each of its members was last seen, in one map
 * under a mutex. Most awaitable methods call a Now helper that does the work under the lock. put
 * works on revisions: it writes only when the caller's revision matches the stored one, and it
 * counts up the revision it stores. sweep moves sessions along their phases: on expiry it clears
 * their state and members, it erases sessions that are gone, and it limits how many expired ones
 * are kept.
 */
#include "relay/memory_session_store.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace corvane::relay {

MemorySessionStore::MemorySessionStore(size_t maxExpiredKept) : maxExpiredKept_(maxExpiredKept) {}

std::optional<SessionRecord> MemorySessionStore::getNow(const std::string& code) const {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(code);
  if (it == sessions_.end()) return std::nullopt;
  return it->second.record;
}

PutOutcome MemorySessionStore::putNow(SessionRecord record) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(record.code);
  // A missing code counts as revision 0. A new session must be put with revision 0 and is stored
  // as 1; a stale revision gets conflict and nothing is written.
  const int64_t stored = it == sessions_.end() ? 0 : it->second.record.revision;
  if (stored != record.revision) return PutOutcome::conflict;
  // The entry is created only after the revision check, so a conflict never leaves an empty entry
  // behind.
  if (it == sessions_.end()) it = sessions_.emplace(record.code, Entry{}).first;
  Entry& entry = it->second;
  record.revision = stored + 1;
  entry.record = std::move(record);
  // Putting an expired record forgets its members, as sweep does.
  if (entry.record.expiredAtMs > 0) entry.memberSeenAtMs.clear();
  return PutOutcome::written;
}

std::vector<SessionRecord> MemorySessionStore::hostedByNow(const std::string& host) const {
  std::lock_guard lock(mutex_);
  std::vector<SessionRecord> records;
  for (const auto& item : sessions_) {
    // This scans every session and copies the matching records out under the lock.
    if (item.second.record.host == host) records.push_back(item.second.record);
  }
  return records;
}

size_t MemorySessionStore::activeCountNow(const SessionWindows& windows, int64_t nowMs) const {
  std::lock_guard lock(mutex_);
  return static_cast<size_t>(std::count_if(sessions_.begin(), sessions_.end(), [&](const auto& item) {
    SessionPhase phase = sessionPhase(item.second.record, windows, nowMs);
    return phase == SessionPhase::live || phase == SessionPhase::suspended;
  }));
}

Admission MemorySessionStore::admitMemberNow(const std::string& code, const std::string& member, int64_t nowMs,
                                             const MemberCap& cap) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(code);
  // Unknown or expired sessions admit anyone and record nothing, so the cap limits only sessions
  // that are still live.
  if (it == sessions_.end() || it->second.record.expiredAtMs > 0) return Admission::admitted;
  auto& seen = it->second.memberSeenAtMs;
  auto self = seen.find(member);
  // A member seen since cap.sinceMs is let in again without counting. Example: with limit 2 and A
  // and B both seen, A is admitted again but a new C gets full.
  const bool counted = self != seen.end() && self->second >= cap.sinceMs;
  if (!counted) {
    size_t present = static_cast<size_t>(
        std::count_if(seen.begin(), seen.end(), [&](const auto& other) { return other.second >= cap.sinceMs; }));
    if (present >= cap.limit) return Admission::full;
  }
  // Admission refreshes the member's seen time; a refused member is not recorded.
  seen[member] = nowMs;
  return Admission::admitted;
}

std::vector<std::string> MemorySessionStore::membersSinceNow(const std::string& code, int64_t sinceMs) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> members;
  auto it = sessions_.find(code);
  if (it == sessions_.end()) return members;
  for (const auto& seen : it->second.memberSeenAtMs) {
    if (seen.second >= sinceMs) members.push_back(seen.first);
  }
  return members;
}

void MemorySessionStore::sweepNow(const SessionWindows& windows, int64_t nowMs) {
  std::lock_guard lock(mutex_);
  // Expiry times are gathered so that the surplus can be dropped, earliest first, after the scan.
  std::vector<std::pair<int64_t, std::string>> expired;  // (expired at, code)
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    SessionRecord& record = it->second.record;
    SessionPhase phase = sessionPhase(record, windows, nowMs);
    if (phase == SessionPhase::gone) {
      it = sessions_.erase(it);
      continue;
    }
    if (phase == SessionPhase::expired) {
      // Only the first sweep that finds the session expired stamps its expiry, clears its state
      // and members, and bumps the revision; later sweeps leave it unchanged.
      if (record.expiredAtMs == 0) {
        record.expiredAtMs = sessionExpiresAtMs(record, windows);
        record.state = SessionState{};
        record.revision += 1;  // a writer holding the live record must read again
        it->second.memberSeenAtMs.clear();
      }
      expired.emplace_back(record.expiredAtMs, it->first);
    }
    // Members unseen for longer than windows.memberMs are forgotten, in live sessions too.
    std::erase_if(it->second.memberSeenAtMs,
                  [&](const auto& member) { return nowMs - member.second > windows.memberMs; });
    ++it;
  }
  // Example: with maxExpiredKept_ 3 and 5 expired, firstKept is index 2. nth_element puts the two
  // earliest expiry times before it, and those sessions are erased.
  if (expired.size() <= maxExpiredKept_) return;
  // Too many kept: the ones that expired first go now.
  auto firstKept = expired.begin() + static_cast<std::ptrdiff_t>(expired.size() - maxExpiredKept_);
  std::nth_element(expired.begin(), firstKept, expired.end());
  for (auto it = expired.begin(); it != firstKept; ++it) sessions_.erase(it->second);
}

SessionStore::Awaitable<std::optional<SessionRecord>> MemorySessionStore::get(std::string code) {
  co_return getNow(code);
}

SessionStore::Awaitable<PutOutcome> MemorySessionStore::put(SessionRecord record) {
  co_return putNow(std::move(record));
}

SessionStore::Awaitable<Done> MemorySessionStore::remove(std::string code) {
  {
    std::lock_guard lock(mutex_);
    sessions_.erase(code);
  }
  co_return Done{};
}

SessionStore::Awaitable<std::vector<SessionRecord>> MemorySessionStore::hostedBy(std::string host) {
  co_return hostedByNow(host);
}

SessionStore::Awaitable<size_t> MemorySessionStore::activeCount(SessionWindows windows, int64_t nowMs) {
  co_return activeCountNow(windows, nowMs);
}

SessionStore::Awaitable<Admission> MemorySessionStore::admitMember(std::string code, std::string member,
                                                                  int64_t nowMs, MemberCap cap) {
  co_return admitMemberNow(code, member, nowMs, cap);
}

SessionStore::Awaitable<Done> MemorySessionStore::removeMember(std::string code, std::string member) {
  {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(code);
    if (it != sessions_.end()) it->second.memberSeenAtMs.erase(member);
  }
  co_return Done{};
}

SessionStore::Awaitable<std::vector<std::string>> MemorySessionStore::membersSince(std::string code,
                                                                                   int64_t sinceMs) {
  co_return membersSinceNow(code, sinceMs);
}

SessionStore::Awaitable<Done> MemorySessionStore::sweep(SessionWindows windows, int64_t nowMs) {
  sweepNow(windows, nowMs);
  co_return Done{};
}

}  // namespace corvane::relay
