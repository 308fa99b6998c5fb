#pragma once
// The relay's sessions in memory, behind one mutex.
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

  std::optional<SessionRecord> get(std::string_view code) const override;
  void put(const SessionRecord& record) override;
  void remove(std::string_view code) override;
  std::vector<SessionRecord> hostedBy(std::string_view host) const override;
  size_t activeCount() const override;
  void touchMember(std::string_view code, std::string_view member, int64_t nowMs) override;
  void removeMember(std::string_view code, std::string_view member) override;
  std::vector<std::string> membersSince(std::string_view code, int64_t sinceMs) const override;
  void sweep(const SessionWindows& windows, int64_t nowMs) override;

 private:
  struct Entry {
    SessionRecord record;
    std::unordered_map<std::string, int64_t> memberSeenAtMs;  ///< by member token
  };
  const size_t maxExpiredKept_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> sessions_;  ///< by code
};

}  // namespace corvane::relay
