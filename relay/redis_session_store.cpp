#include "relay/redis_session_store.h"

#include <charconv>

#include "common/log.h"
#include "relay/redis_event_store.h"

namespace corvane::relay {

namespace asio = boost::asio;
using hiredis::Reply;

namespace {

// Keys, after the prefix: "session:<code>" (hash), "members:<code>" (sorted set),
// "hosted:<host>" (set), "sessions:live" and "sessions:expired" (sorted sets of codes).
// Every script begins with the same names for them.
constexpr const char* kKeys = R"lua(
local prefix = ARGV[1]
local function sessionKey(code) return prefix .. 'session:' .. code end
local function membersKey(code) return prefix .. 'members:' .. code end
local function hostedKey(host) return prefix .. 'hosted:' .. host end
local live, expired = prefix .. 'sessions:live', prefix .. 'sessions:expired'
local function forget(code)
  local host = redis.call('HGET', sessionKey(code), 'host')
  if host then redis.call('SREM', hostedKey(host), code) end
  redis.call('DEL', sessionKey(code), membersKey(code))
  redis.call('ZREM', live, code)
  redis.call('ZREM', expired, code)
end
)lua";

// ARGV: prefix, code, revision read, host, mod id, created, heartbeat, suspended,
// expired, state, expires at, kept until. Returns the new revision, or 0 when the
// session is no longer at the revision read.
constexpr const char* kPutScript = R"lua(
local code, read = ARGV[2], tonumber(ARGV[3])
local key = sessionKey(code)
local revision = tonumber(redis.call('HGET', key, 'rev') or '0')
if revision ~= read then return 0 end
local expiredAt, expiresAt, keptUntil = ARGV[9], ARGV[11], tonumber(ARGV[12])
redis.call('HSET', key, 'rev', revision + 1, 'host', ARGV[4], 'mod', ARGV[5], 'created', ARGV[6],
           'heartbeat', ARGV[7], 'suspended', ARGV[8], 'expired', expiredAt, 'state', ARGV[10])
redis.call('PEXPIREAT', key, keptUntil)
local hosted = hostedKey(ARGV[4])
redis.call('SADD', hosted, code)
if redis.call('PEXPIRETIME', hosted) < keptUntil then redis.call('PEXPIREAT', hosted, keptUntil) end
if expiredAt == '0' then
  redis.call('ZADD', live, expiresAt, code)
  redis.call('ZREM', expired, code)
  redis.call('PEXPIREAT', membersKey(code), keptUntil)
else
  redis.call('ZREM', live, code)
  redis.call('ZADD', expired, expiredAt, code)
  redis.call('DEL', membersKey(code))
end
return revision + 1
)lua";

// ARGV: prefix, code.
constexpr const char* kGetScript = R"lua(
return redis.call('HGETALL', sessionKey(ARGV[2]))
)lua";

// ARGV: prefix, code.
constexpr const char* kRemoveScript = R"lua(
forget(ARGV[2])
return 1
)lua";

// ARGV: prefix, host. Returns code, fields, code, fields ...; codes whose session has
// gone are dropped from the host's set.
constexpr const char* kHostedScript = R"lua(
local hosted = hostedKey(ARGV[2])
local out = {}
for _, code in ipairs(redis.call('SMEMBERS', hosted)) do
  local fields = redis.call('HGETALL', sessionKey(code))
  if #fields == 0 then
    redis.call('SREM', hosted, code)
  else
    out[#out + 1] = code
    out[#out + 1] = fields
  end
end
return out
)lua";

// ARGV: prefix, now. Sessions within their window.
constexpr const char* kActiveScript = R"lua(
return redis.call('ZCOUNT', live, ARGV[2], '+inf')
)lua";

// ARGV: prefix, code, member, now, since, limit. Only a session not marked expired
// takes members, and a member not yet counted (seen at or after since) only while fewer
// than limit are. Returns 0 when the session is full.
constexpr const char* kAdmitScript = R"lua(
local code, member, since, limit = ARGV[2], ARGV[3], tonumber(ARGV[5]), tonumber(ARGV[6])
if redis.call('HGET', sessionKey(code), 'expired') ~= '0' then return 1 end
local members = membersKey(code)
local seen = redis.call('ZSCORE', members, member)
if not (seen and tonumber(seen) >= since) and redis.call('ZCOUNT', members, since, '+inf') >= limit then
  return 0
end
redis.call('ZADD', members, ARGV[4], member)
redis.call('PEXPIREAT', members, redis.call('PEXPIRETIME', sessionKey(code)))
return 1
)lua";

// ARGV: prefix, code, member.
constexpr const char* kLeaveScript = R"lua(
return redis.call('ZREM', membersKey(ARGV[2]), ARGV[3])
)lua";

// ARGV: prefix, code, since.
constexpr const char* kMembersScript = R"lua(
return redis.call('ZRANGEBYSCORE', membersKey(ARGV[2]), ARGV[3], '+inf')
)lua";

// ARGV: prefix, now, expired kept ms, most expired kept, member window ms.
// Sessions past their window are marked expired (state and members dropped), expired
// ones kept long enough are forgotten (the oldest early when too many are kept), and
// members silent too long leave. Safe to run on every instance at once.
constexpr const char* kSweepScript = R"lua(
local now, kept, maxKept, memberMs = tonumber(ARGV[2]), tonumber(ARGV[3]), tonumber(ARGV[4]), tonumber(ARGV[5])
local due = redis.call('ZRANGEBYSCORE', live, '-inf', string.format('(%d', now), 'WITHSCORES')
for i = 1, #due, 2 do
  local code, at = due[i], due[i + 1]
  local key = sessionKey(code)
  redis.call('ZREM', live, code)
  if redis.call('EXISTS', key) == 1 then
    redis.call('HSET', key, 'expired', at, 'state', '')
    redis.call('HINCRBY', key, 'rev', 1)
    redis.call('DEL', membersKey(code))
    redis.call('ZADD', expired, at, code)
  end
end
for _, code in ipairs(redis.call('ZRANGEBYSCORE', expired, '-inf', string.format('(%d', now - kept))) do forget(code) end
local over = redis.call('ZCARD', expired) - maxKept
if over > 0 then
  for _, code in ipairs(redis.call('ZRANGE', expired, 0, over - 1)) do forget(code) end
end
for _, code in ipairs(redis.call('ZRANGE', live, 0, -1)) do
  redis.call('ZREMRANGEBYSCORE', membersKey(code), '-inf', string.format('(%d', now - memberMs))
end
return 1
)lua";

int64_t integerOf(const std::string& text) {
  int64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// A session from its hash's field/value pairs; nullopt for no fields.
std::optional<SessionRecord> recordOf(std::string code, const Reply& fields) {
  if (fields.elements.size() < 2) return std::nullopt;
  SessionRecord record;
  record.code = std::move(code);
  for (size_t i = 0; i + 1 < fields.elements.size(); i += 2) {
    const std::string& name = fields.elements[i].text;
    const std::string& value = fields.elements[i + 1].text;
    if (name == "rev") record.revision = integerOf(value);
    if (name == "host") record.host = value;
    if (name == "mod") record.modId = value;
    if (name == "created") record.createdAtMs = integerOf(value);
    if (name == "heartbeat") record.heartbeatAtMs = integerOf(value);
    if (name == "suspended") record.suspendedAtMs = integerOf(value);
    if (name == "expired") record.expiredAtMs = integerOf(value);
    if (name == "state" && !value.empty()) {
      // Written by this store from a state it accepted: it reads back the same.
      auto wire = json::parse(value);
      if (wire) {
        if (auto state = parseSessionState(*wire, 0)) record.state = std::move(*state);
      }
    }
  }
  return record;
}

}  // namespace

RedisSessionStore::RedisSessionStore(asio::io_context& io, hiredis::ServerAddress address, SessionWindows windows,
                                     size_t maxExpiredKept, hiredis::ConnectionOptions options)
    : windows_(windows), maxExpiredKept_(maxExpiredKept), connection_(io, std::move(address), options) {}

SessionStore::Awaitable<Reply> RedisSessionStore::script(const char* source, std::vector<std::string> args) {
  std::vector<std::string> command{"EVAL", std::string(kKeys) + source, "0",
                                   std::string(RedisEventStore::kKeyPrefix)};
  for (auto& arg : args) command.push_back(std::move(arg));
  auto reply = co_await connection_.command(std::move(command));
  if (reply && reply->isError()) {
    logf("corvane-relay: Redis refused a session script: {}", reply->text);
    co_return Error{std::string(kStorageUnavailable)};
  }
  if (!reply) co_return Error{std::string(kStorageUnavailable)};
  co_return reply;
}

SessionStore::Awaitable<std::optional<SessionRecord>> RedisSessionStore::get(std::string code) {
  std::vector<std::string> args{code};
  auto reply = co_await script(kGetScript, std::move(args));
  if (!reply) co_return reply.error();
  co_return recordOf(std::move(code), *reply);
}

SessionStore::Awaitable<PutOutcome> RedisSessionStore::put(SessionRecord record) {
  const int64_t expiresAt = sessionExpiresAtMs(record, windows_);
  std::string state = json::dump(sessionStateToWire(record.state));
  std::vector<std::string> args{record.code,
                                std::to_string(record.revision),
                                record.host,
                                record.modId,
                                std::to_string(record.createdAtMs),
                                std::to_string(record.heartbeatAtMs),
                                std::to_string(record.suspendedAtMs),
                                std::to_string(record.expiredAtMs),
                                std::move(state),
                                std::to_string(expiresAt),
                                std::to_string(expiresAt + windows_.expiredKeptMs)};
  auto reply = co_await script(kPutScript, std::move(args));
  if (!reply) co_return reply.error();
  co_return reply->integer > 0 ? PutOutcome::written : PutOutcome::conflict;
}

SessionStore::Awaitable<Done> RedisSessionStore::remove(std::string code) {
  std::vector<std::string> args{std::move(code)};
  auto reply = co_await script(kRemoveScript, std::move(args));
  if (!reply) co_return reply.error();
  co_return Done{};
}

SessionStore::Awaitable<std::vector<SessionRecord>> RedisSessionStore::hostedBy(std::string host) {
  std::vector<std::string> args{std::move(host)};
  auto reply = co_await script(kHostedScript, std::move(args));
  if (!reply) co_return reply.error();
  std::vector<SessionRecord> records;
  for (size_t i = 0; i + 1 < reply->elements.size(); i += 2) {
    if (auto record = recordOf(reply->elements[i].text, reply->elements[i + 1])) records.push_back(std::move(*record));
  }
  co_return records;
}

SessionStore::Awaitable<size_t> RedisSessionStore::activeCount(SessionWindows /*windows*/, int64_t nowMs) {
  // The live set is scored by when each session's window ends, as its last put saw it.
  std::vector<std::string> args{std::to_string(nowMs)};
  auto reply = co_await script(kActiveScript, std::move(args));
  if (!reply) co_return reply.error();
  co_return static_cast<size_t>(std::max<long long>(reply->integer, 0));
}

SessionStore::Awaitable<Admission> RedisSessionStore::admitMember(std::string code, std::string member,
                                                                 int64_t nowMs, MemberCap cap) {
  std::vector<std::string> args{std::move(code), std::move(member), std::to_string(nowMs),
                                std::to_string(cap.sinceMs), std::to_string(cap.limit)};
  auto reply = co_await script(kAdmitScript, std::move(args));
  if (!reply) co_return reply.error();
  co_return reply->integer == 0 ? Admission::full : Admission::admitted;
}

SessionStore::Awaitable<Done> RedisSessionStore::removeMember(std::string code, std::string member) {
  std::vector<std::string> args{std::move(code), std::move(member)};
  auto reply = co_await script(kLeaveScript, std::move(args));
  if (!reply) co_return reply.error();
  co_return Done{};
}

SessionStore::Awaitable<std::vector<std::string>> RedisSessionStore::membersSince(std::string code, int64_t sinceMs) {
  std::vector<std::string> args{std::move(code), std::to_string(sinceMs)};
  auto reply = co_await script(kMembersScript, std::move(args));
  if (!reply) co_return reply.error();
  std::vector<std::string> members;
  for (auto& member : reply->elements) members.push_back(std::move(member.text));
  co_return members;
}

SessionStore::Awaitable<Done> RedisSessionStore::sweep(SessionWindows windows, int64_t nowMs) {
  std::vector<std::string> args{std::to_string(nowMs), std::to_string(windows.expiredKeptMs),
                                std::to_string(maxExpiredKept_), std::to_string(windows.memberMs)};
  auto reply = co_await script(kSweepScript, std::move(args));
  if (!reply) co_return reply.error();
  co_return Done{};
}

}  // namespace corvane::relay
