#include "relay/redis_event_store.h"

#include <algorithm>
#include <charconv>

#include "common/log.h"
#include "common/random_hex.h"
#include "relay/event_stamp.h"

namespace corvane::relay {

namespace asio = boost::asio;
using hiredis::Reply;

namespace {

// Every script reads the server's clock, so all instances agree on time and age.
constexpr const char* kNowMs = R"lua(
local t = redis.call('TIME')
local nowMs = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
)lua";

// ARGV: prefix, retention ms, max events per stream, owner, instance tag, then for each
// event: recipient, kind ("m" message, "o" built object), text, cost in bytes ("-": not
// charged to the owner).
// Ids continue from the last one handed out and never fall behind the clock, so
// "bridge_event_id" = stream milliseconds * 1000 + sequence (below 1000) throughout.
constexpr const char* kAppendScript = R"lua(
local prefix, retention, maxEvents, owner, tag = ARGV[1], tonumber(ARGV[2]), ARGV[3], ARGV[4], ARGV[5]
local minId = string.format('%d-0', nowMs - retention)
local last = tonumber(redis.call('GET', prefix .. 'last_id') or '0')
local ids, wake, seen, everyone = {}, {}, {}, false
for i = 6, #ARGV, 4 do
  local recipient = ARGV[i]
  local id = math.max(last + 1, nowMs * 1000)
  last = id
  local ms = math.floor(id / 1000)
  local key = prefix .. 'all'
  if recipient == '' then
    everyone = true
  else
    key = prefix .. 'to:' .. recipient
    if not seen[recipient] then
      seen[recipient] = true
      wake[#wake + 1] = recipient
    end
  end
  redis.call('XADD', key, 'MAXLEN', maxEvents, string.format('%d-%d', ms, id - ms * 1000), 'k', ARGV[i + 1], 'b', ARGV[i + 2])
  if owner ~= '' and ARGV[i + 3] ~= '-' then
    redis.call('ZADD', prefix .. 'owner:' .. owner, id, string.format('%d:%s', id, ARGV[i + 3]))
  end
  ids[#ids + 1] = id
end
redis.call('SET', prefix .. 'last_id', string.format('%d', last))
redis.call('XTRIM', prefix .. 'all', 'MINID', minId)
for _, recipient in ipairs(wake) do
  local key = prefix .. 'to:' .. recipient
  redis.call('XTRIM', key, 'MINID', minId)
  redis.call('PEXPIRE', key, retention)
  redis.call('ZADD', prefix .. 'clients', nowMs, recipient)
end
if owner ~= '' then redis.call('PEXPIRE', prefix .. 'owner:' .. owner, retention) end
redis.call('PUBLISH', prefix .. 'wake', tag .. '\n' .. (everyone and '*' or table.concat(wake, '\n')))
return ids
)lua";

// ARGV: prefix, client, first id wanted (inclusive), count, retention ms.
// One script, so the last id and both streams are read at the same moment.
constexpr const char* kReadScript = R"lua(
local prefix, client, first, count, retention = ARGV[1], ARGV[2], tonumber(ARGV[3]), ARGV[4], tonumber(ARGV[5])
local cutoff = (nowMs - retention) * 1000
if cutoff > first then first = cutoff end
local ms = math.floor(first / 1000)
local start = string.format('%d-%d', ms, first - ms * 1000)
return {redis.call('GET', prefix .. 'last_id') or '0',
        redis.call('XRANGE', prefix .. 'all', start, '+', 'COUNT', count),
        redis.call('XRANGE', prefix .. 'to:' .. client, start, '+', 'COUNT', count)}
)lua";

// ARGV: prefix, owner, retention ms. Returns {events, bytes} still within retention.
constexpr const char* kUsageScript = R"lua(
local key = ARGV[1] .. 'owner:' .. ARGV[2]
redis.call('ZREMRANGEBYSCORE', key, '-inf', string.format('(%d', (nowMs - tonumber(ARGV[3])) * 1000))
local members = redis.call('ZRANGE', key, 0, -1)
local bytes = 0
for _, member in ipairs(members) do bytes = bytes + tonumber(string.match(member, ':(%d+)$')) end
return {#members, bytes}
)lua";

// ARGV: prefix, retention ms. Events in everyone's stream and in the streams of the
// clients written to within retention.
constexpr const char* kCountScript = R"lua(
local prefix = ARGV[1]
redis.call('ZREMRANGEBYSCORE', prefix .. 'clients', '-inf', string.format('(%d', nowMs - tonumber(ARGV[2])))
local n = redis.call('XLEN', prefix .. 'all')
for _, client in ipairs(redis.call('ZRANGE', prefix .. 'clients', 0, -1)) do
  n = n + redis.call('XLEN', prefix .. 'to:' .. client)
end
return n
)lua";

// What one event costs its owner's share: as the memory store counts it.
constexpr size_t kEntryOverhead = 128;
constexpr size_t kStampBytes = 80;

int64_t eventIdOf(std::string_view streamId) {
  size_t dash = streamId.find('-');
  int64_t ms = 0;
  int64_t sequence = 0;
  std::from_chars(streamId.data(), streamId.data() + dash, ms);
  if (dash != std::string_view::npos) std::from_chars(streamId.data() + dash + 1, streamId.data() + streamId.size(), sequence);
  return ms * 1000 + sequence;
}

int64_t integerOf(const Reply& reply) {
  if (reply.type == Reply::Type::integer) return reply.integer;
  int64_t value = 0;
  std::from_chars(reply.text.data(), reply.text.data() + reply.text.size(), value);
  return value;
}

struct StreamEntry {
  int64_t id;
  const Reply* fields;
};

std::vector<StreamEntry> entriesOf(const Reply& range) {
  std::vector<StreamEntry> entries;
  for (const Reply& entry : range.elements) {
    if (entry.elements.size() == 2) entries.push_back({eventIdOf(entry.elements[0].text), &entry.elements[1]});
  }
  return entries;
}

NewEvent eventOf(const Reply& fields) {
  NewEvent event;
  for (size_t i = 0; i + 1 < fields.elements.size(); i += 2) {
    const std::string& name = fields.elements[i].text;
    if (name == "k") event.built = fields.elements[i + 1].text == "o";
    if (name == "b") event.text = fields.elements[i + 1].text;
  }
  return event;
}

// The first id a cursor asks for (inclusive), in event id units.
int64_t firstWanted(const Cursor& cursor) {
  constexpr int64_t kMaxSeconds = INT64_MAX / 1000000;
  if (cursor.sinceId > 0) return cursor.sinceId == INT64_MAX ? INT64_MAX : cursor.sinceId + 1;
  if (cursor.since > 0) return std::min(cursor.since, kMaxSeconds) * 1000000;
  return 0;
}

std::string newInstanceTag() {
  auto tag = randomHex(8);
  return tag ? *tag : std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

}  // namespace

RedisEventStore::RedisEventStore(asio::io_context& io, hiredis::ServerAddress address, RedisStoreLimits limits,
                                 hiredis::ConnectionOptions options)
    : address_(address),
      limits_(limits),
      commands_(io, address, options),
      wakes_(io, address, options),
      instanceTag_(newInstanceTag()) {}

void RedisEventStore::start(std::function<void(const WakeList&)> onRemoteWake) {
  auto deliver = [this, onRemoteWake](std::string_view message) {
    size_t newline = message.find('\n');
    if (newline == std::string_view::npos || message.substr(0, newline) == instanceTag_) return;
    WakeList list;
    std::string_view rest = message.substr(newline + 1);
    while (!rest.empty()) {
      size_t end = rest.find('\n');
      std::string_view client = rest.substr(0, end);
      if (client == "*") {
        list.everyone = true;
      } else if (!client.empty()) {
        list.add(std::string(client));
      }
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    }
    onRemoteWake(list);
  };
  // Wakes missed while the link was down: every held poll reads again.
  auto resubscribed = [onRemoteWake] { onRemoteWake(WakeList{true, {}}); };
  wakes_.subscribe(std::string(kKeyPrefix) + "wake", deliver, resubscribed);
  commands_.start();
  wakes_.start();
}

std::string RedisEventStore::describe() const { return hiredis::printable(address_); }

asio::awaitable<Result<Reply>> RedisEventStore::script(const char* source, std::vector<std::string> args) {
  std::vector<std::string> command{"EVAL", std::string(kNowMs) + source, "0"};
  for (auto& arg : args) command.push_back(std::move(arg));
  auto reply = co_await commands_.command(std::move(command));
  if (reply && reply->isError()) {
    logf("corvane-relay: Redis refused a script: {}", reply->text);
    co_return Error{std::string(kStorageUnavailable)};
  }
  if (!reply) co_return Error{std::string(kStorageUnavailable)};
  co_return reply;
}

asio::awaitable<Result<std::vector<AppendedEvent>>> RedisEventStore::append(const std::string& owner,
                                                                           std::vector<NewEvent> events) {
  std::vector<std::string> args{std::string(kKeyPrefix), std::to_string(limits_.retention.count()),
                                std::to_string(std::max<size_t>(limits_.maxEvents, 1)), owner, instanceTag_};
  args.reserve(args.size() + 4 * events.size());
  for (auto& event : events) {
    size_t cost = event.text.size() + kStampBytes + event.recipient.size() + owner.size() + kEntryOverhead;
    args.push_back(std::move(event.recipient));
    args.push_back(event.built ? "o" : "m");
    args.push_back(std::move(event.text));
    args.push_back(event.charged ? std::to_string(cost) : "-");
  }
  auto reply = co_await script(kAppendScript, std::move(args));
  if (!reply) co_return reply.error();
  std::vector<AppendedEvent> appended;
  for (const Reply& id : reply->elements) appended.push_back({id.integer, id.integer / 1000000});
  co_return appended;
}

asio::awaitable<Result<EventBatch>> RedisEventStore::readAfter(const std::string& client, Cursor cursor,
                                                               BatchLimits limits) {
  const size_t maxEvents = std::max<size_t>(limits.maxEvents, 1);
  // Built before the co_await: g++ 12 miscompiles braced lists in a coroutine's awaited call.
  std::vector<std::string> args{std::string(kKeyPrefix), client, std::to_string(firstWanted(cursor)),
                                std::to_string(maxEvents), std::to_string(limits_.retention.count())};
  auto reply = co_await script(kReadScript, std::move(args));
  if (!reply) co_return reply.error();
  if (reply->elements.size() != 3) co_return Error{std::string(kStorageUnavailable)};
  std::vector<StreamEntry> entries = entriesOf(reply->elements[1]);
  std::vector<StreamEntry> mine = entriesOf(reply->elements[2]);
  entries.insert(entries.end(), mine.begin(), mine.end());
  std::sort(entries.begin(), entries.end(), [](const StreamEntry& a, const StreamEntry& b) { return a.id < b.id; });

  // The same cuts as the memory store: a batch ends at the count or the byte bound, and
  // then the client comes back from the last event it got.
  EventBatch batch;
  size_t batchBytes = 0;
  for (const StreamEntry& entry : entries) {
    auto text = std::make_shared<const std::string>(renderEvent(eventOf(*entry.fields), entry.id, entry.id / 1000000));
    size_t adds = text->size() + (batch.events.empty() ? 0 : 1);
    if (!batch.events.empty() && batchBytes + adds > limits.maxBytes) co_return batch;
    batch.events.push_back(std::move(text));
    batchBytes += adds;
    batch.lastEventId = entry.id;
    if (batch.events.size() == maxEvents) co_return batch;
  }
  // Both streams were read to their ends at the moment the last id was read.
  batch.lastEventId = std::max(batch.lastEventId, integerOf(reply->elements[0]));
  co_return batch;
}

asio::awaitable<Result<StoreUsage>> RedisEventStore::usageOf(const std::string& owner) {
  std::vector<std::string> args{std::string(kKeyPrefix), owner, std::to_string(limits_.retention.count())};
  auto reply = co_await script(kUsageScript, std::move(args));
  if (!reply) co_return reply.error();
  if (reply->elements.size() != 2) co_return Error{std::string(kStorageUnavailable)};
  co_return StoreUsage{static_cast<size_t>(reply->elements[0].integer),
                       static_cast<size_t>(reply->elements[1].integer)};
}

asio::awaitable<Result<size_t>> RedisEventStore::eventCount() {
  std::vector<std::string> args{std::string(kKeyPrefix), std::to_string(limits_.retention.count())};
  auto reply = co_await script(kCountScript, std::move(args));
  if (!reply) co_return reply.error();
  co_return static_cast<size_t>(std::max<long long>(reply->integer, 0));
}

}  // namespace corvane::relay
