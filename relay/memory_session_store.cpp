#include "relay/memory_session_store.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace corvane::relay {

MemorySessionStore::MemorySessionStore(size_t maxExpiredKept) : maxExpiredKept_(maxExpiredKept) {}

std::optional<SessionRecord> MemorySessionStore::get(std::string_view code) const {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(std::string(code));
  if (it == sessions_.end()) return std::nullopt;
  return it->second.record;
}

void MemorySessionStore::put(const SessionRecord& record) {
  std::lock_guard lock(mutex_);
  Entry& entry = sessions_[record.code];
  entry.record = record;
  if (record.expiredAtMs > 0) entry.memberSeenAtMs.clear();
}

void MemorySessionStore::remove(std::string_view code) {
  std::lock_guard lock(mutex_);
  sessions_.erase(std::string(code));
}

std::vector<SessionRecord> MemorySessionStore::hostedBy(std::string_view host) const {
  std::lock_guard lock(mutex_);
  std::vector<SessionRecord> records;
  for (const auto& [code, entry] : sessions_) {
    if (entry.record.host == host) records.push_back(entry.record);
  }
  return records;
}

size_t MemorySessionStore::activeCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<size_t>(std::count_if(sessions_.begin(), sessions_.end(),
                                           [](const auto& item) { return item.second.record.expiredAtMs == 0; }));
}

void MemorySessionStore::touchMember(std::string_view code, std::string_view member, int64_t nowMs) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(std::string(code));
  if (it == sessions_.end() || it->second.record.expiredAtMs > 0) return;
  it->second.memberSeenAtMs[std::string(member)] = nowMs;
}

void MemorySessionStore::removeMember(std::string_view code, std::string_view member) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(std::string(code));
  if (it != sessions_.end()) it->second.memberSeenAtMs.erase(std::string(member));
}

std::vector<std::string> MemorySessionStore::membersSince(std::string_view code, int64_t sinceMs) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> members;
  auto it = sessions_.find(std::string(code));
  if (it == sessions_.end()) return members;
  for (const auto& [member, seenAt] : it->second.memberSeenAtMs) {
    if (seenAt >= sinceMs) members.push_back(member);
  }
  return members;
}

void MemorySessionStore::sweep(const SessionWindows& windows, int64_t nowMs) {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<int64_t, std::string>> expired;  // (expired at, code)
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    SessionRecord& record = it->second.record;
    SessionPhase phase = sessionPhase(record, windows, nowMs);
    if (phase == SessionPhase::gone) {
      it = sessions_.erase(it);
      continue;
    }
    if (phase == SessionPhase::expired) {
      record.expiredAtMs = sessionExpiresAtMs(record, windows);
      record.state = SessionState{};
      it->second.memberSeenAtMs.clear();
      expired.emplace_back(record.expiredAtMs, it->first);
    }
    std::erase_if(it->second.memberSeenAtMs,
                  [&](const auto& member) { return nowMs - member.second > windows.memberMs; });
    ++it;
  }
  if (expired.size() <= maxExpiredKept_) return;
  // Too many kept: the ones that expired first go now.
  auto firstKept = expired.begin() + static_cast<std::ptrdiff_t>(expired.size() - maxExpiredKept_);
  std::nth_element(expired.begin(), firstKept, expired.end());
  for (auto it = expired.begin(); it != firstKept; ++it) sessions_.erase(it->second);
}

}  // namespace corvane::relay
