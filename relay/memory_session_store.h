#pragma once
// The relay's sessions in memory, behind one mutex: every call answers at once.
#include <mutex>
#include <string>
#include <unordered_map>

#include "relay/session_store.h"

namespace corvane::relay {

class MemorySessionStore final : public SessionStore {
 public:
  /// At most `maxExpiredKept` expired sessions are remembered; beyond that the oldest
  /// are forgotten early (they then answer "not found").
  explicit MemorySessionStore(size_t maxExpiredKept = 10000);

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
  struct Entry {
    SessionRecord record;
    std::unordered_map<std::string, int64_t> memberSeenAtMs;  ///< by member token
  };
  // The work of each call, done under the mutex before the coroutine answers.
  std::optional<SessionRecord> getNow(const std::string& code) const;
  PutOutcome putNow(SessionRecord record);
  std::vector<SessionRecord> hostedByNow(const std::string& host) const;
  size_t activeCountNow(const SessionWindows& windows, int64_t nowMs) const;
  Admission admitMemberNow(const std::string& code, const std::string& member, int64_t nowMs, const MemberCap& cap);
  std::vector<std::string> membersSinceNow(const std::string& code, int64_t sinceMs) const;
  void sweepNow(const SessionWindows& windows, int64_t nowMs);

  const size_t maxExpiredKept_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> sessions_;  ///< by code
};

}  // namespace corvane::relay
