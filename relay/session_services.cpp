#include "relay/session_services.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <random>
#include <utility>
#include <variant>

#include "common/dynamic_readers.h"
#include "relay/session_codes.h"
#include "relay/session_event.h"

namespace corvane::relay {

namespace {

constexpr int kCodeAttempts = 8;
// A write that finds the session changed since it was read reads it again: another
// call (through this relay or another on the same storage) got there first.
constexpr int kUpdateAttempts = 8;
constexpr std::string_view kBusy = "session is busy; try again";

// Before reading again, a write that met another waits a short random while (longer
// with each round, at most 64 ms), so the two do not meet again at once.
boost::asio::awaitable<void> backOff(int attempt) {
  thread_local std::minstd_rand random(std::random_device{}());
  const int ceilingMs = std::min(64, 2 << attempt);
  const auto wait = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, ceilingMs)(random));
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor, wait);
  co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

ServiceResult okAnswer(const std::string& code) {
  ServiceResult result;
  result.response["status"] = "ok";
  result.response["session_code"] = code;
  return result;
}

// The session a call names, with where it stands, or the error to answer when it is
// unknown or expired.
struct Lookup {
  SessionRecord record;
  SessionPhase phase = SessionPhase::gone;
  std::string error;
};

template <typename T>
using Async = boost::asio::awaitable<Result<T>>;

/// A host's change to its session, made on the record as read: the answer that refuses
/// it, or none when the record is changed and to be written.
using Change = std::function<std::optional<ServiceResult>(Lookup& found)>;

/// The session as written after a change, or the answer that ended the call instead.
using Changed = std::variant<SessionRecord, ServiceResult>;

class SessionServices {
 public:
  SessionServices(std::shared_ptr<SessionStore> store, SessionSettings settings)
      : store_(std::move(store)), settings_(settings) {}

  ServiceCall create(const ServiceRequest& request);
  ServiceCall heartbeat(const ServiceRequest& request);
  ServiceCall close(const ServiceRequest& request);
  ServiceCall suspend(const ServiceRequest& request);
  ServiceCall join(const ServiceRequest& request);
  ServiceCall leave(const ServiceRequest& request);
  ServiceCall syncState(const ServiceRequest& request);
  ServiceCall broadcast(const ServiceRequest& request);
  boost::asio::awaitable<void> sweep(int64_t nowMs) {
    // A storage that does not answer now is swept on a later round.
    (void)co_await store_->sweep(settings_.windows, nowMs);
  }

 private:
  /// The session the payload's "session_code" names.
  Async<Lookup> find(const ServiceRequest& request) const;
  Async<std::vector<std::string>> membersOf(const SessionRecord& record, int64_t nowMs) const {
    return store_->membersSince(record.code, nowMs - settings_.windows.memberMs);
  }
  /// The answer every call that finds a session gives: its code, mod id, member count
  /// and state.
  ServiceCall sessionAnswer(const SessionRecord& record, int64_t nowMs) const;
  /// The host's session for `modId` that may be taken up again, preferring a live one.
  Async<std::optional<SessionRecord>> hostedFor(const ServiceRequest& request, std::string modId,
                                                bool orSuspended) const;
  /// Takes up the host's session for `modId` again (live from now on), or nullopt when
  /// it has none to take up.
  Async<std::optional<ServiceResult>> resume(const ServiceRequest& request, std::string modId, bool orSuspended);
  /// Finds the request's session, refuses callers other than its host with `refusal`,
  /// applies `change` and writes the record back on the revision it was read at; when
  /// another write came first, reads and changes it again after a short pause.
  Async<Changed> changeHosted(const ServiceRequest& request, std::string refusal, const Change& change);
  /// The answer to a change: the session's answer once written, else what ended it.
  ServiceCall answerTo(Result<Changed> changed, int64_t nowMs) const;

  std::shared_ptr<SessionStore> store_;
  SessionSettings settings_;
};

Async<Lookup> SessionServices::find(const ServiceRequest& request) const {
  Lookup lookup;
  std::string given = getStringValue(request.payload, "session_code");
  if (given.empty()) {
    lookup.error = "session_code is required";
    co_return lookup;
  }
  std::string code = normalizeSessionCode(given);
  std::optional<SessionRecord> record;
  if (!code.empty()) {
    auto stored = co_await store_->get(code);
    if (!stored) co_return stored.error();
    record = std::move(*stored);
  }
  if (record) lookup.phase = sessionPhase(*record, settings_.windows, request.nowMs);
  if (!record || lookup.phase == SessionPhase::gone) {
    lookup.error = "session not found";
  } else if (lookup.phase == SessionPhase::expired) {
    lookup.error = "session expired";
  } else {
    lookup.record = std::move(*record);
  }
  co_return lookup;
}

ServiceCall SessionServices::sessionAnswer(const SessionRecord& record, int64_t nowMs) const {
  auto members = co_await membersOf(record, nowMs);
  if (!members) co_return members.error();
  const size_t count = members->size();
  ServiceResult result = okAnswer(record.code);
  result.response["session"] = json::Value{{"session_code", record.code}, {"mod_id", record.modId},
                                           {"member_count", count}};
  result.response["member_count"] = count;
  result.response["state"] = sessionStateToWire(record.state);
  co_return result;
}

Async<std::optional<SessionRecord>> SessionServices::hostedFor(const ServiceRequest& request, std::string modId,
                                                               bool orSuspended) const {
  auto hosted = co_await store_->hostedBy(request.client);
  if (!hosted) co_return hosted.error();
  std::optional<SessionRecord> best;
  for (auto& record : *hosted) {
    SessionPhase phase = sessionPhase(record, settings_.windows, request.nowMs);
    bool usable = phase == SessionPhase::live || (orSuspended && phase == SessionPhase::suspended);
    if (!usable || !equalsIgnoringCase(record.modId, modId)) continue;
    // A live session before a suspended one, then the one heard from last.
    auto rank = [](const SessionRecord& r) { return std::pair(r.suspendedAtMs == 0, r.heartbeatAtMs); };
    if (!best || rank(record) > rank(*best)) best = std::move(record);
  }
  co_return best;
}

Async<std::optional<ServiceResult>> SessionServices::resume(const ServiceRequest& request, std::string modId,
                                                            bool orSuspended) {
  for (int attempt = 0; attempt < kUpdateAttempts; ++attempt) {
    if (attempt > 0) co_await backOff(attempt);
    auto existing = co_await hostedFor(request, modId, orSuspended);
    if (!existing) co_return existing.error();
    if (!*existing) co_return std::optional<ServiceResult>();
    // The host is back: its session is live again.
    SessionRecord& record = **existing;
    record.heartbeatAtMs = request.nowMs;
    record.suspendedAtMs = 0;
    auto put = co_await store_->put(record);
    if (!put) co_return put.error();
    if (*put == PutOutcome::conflict) continue;
    auto answer = co_await sessionAnswer(record, request.nowMs);
    if (!answer) co_return answer.error();
    co_return std::optional<ServiceResult>(std::move(*answer));
  }
  co_return std::optional<ServiceResult>(serviceError(std::string(kBusy)));
}

ServiceCall SessionServices::create(const ServiceRequest& request) {
  std::string modId = getStringValue(request.payload, "mod_id");
  if (auto error = textBoundsError("mod_id", modId)) co_return serviceError(error->message);
  bool resumeOnly = getBoolValue(request.payload, "resume_only");
  auto resumed = co_await resume(request, modId, resumeOnly);
  if (!resumed) co_return resumed.error();
  if (*resumed) co_return std::move(**resumed);
  if (resumeOnly) co_return serviceError("session not found");

  auto hosted = co_await store_->hostedBy(request.client);
  if (!hosted) co_return hosted.error();
  auto active = std::count_if(hosted->begin(), hosted->end(), [&](const SessionRecord& record) {
    SessionPhase phase = sessionPhase(record, settings_.windows, request.nowMs);
    return phase == SessionPhase::live || phase == SessionPhase::suspended;
  });
  if (static_cast<size_t>(active) >= settings_.maxSessionsPerHost) {
    co_return serviceError("a client may host at most " + std::to_string(settings_.maxSessionsPerHost) +
                           " sessions at once");
  }
  auto all = co_await store_->activeCount(settings_.windows, request.nowMs);
  if (!all) co_return all.error();
  if (*all >= settings_.maxSessions) {
    co_return serviceError("the relay hosts as many sessions as it may; try again later");
  }
  SessionRecord record;
  record.host = request.client;
  record.modId = std::move(modId);
  record.state.updatedAt = request.nowMs / 1000;
  record.createdAtMs = request.nowMs;
  record.heartbeatAtMs = request.nowMs;
  // A put of a new record (revision 0) only lands on a free code.
  for (int attempt = 0; attempt < kCodeAttempts; ++attempt) {
    auto code = newSessionCode();
    if (!code) co_return serviceError(code.error().message);
    record.code = std::move(*code);
    auto put = co_await store_->put(record);
    if (!put) co_return put.error();
    if (*put == PutOutcome::written) co_return co_await sessionAnswer(record, request.nowMs);
  }
  co_return serviceError("no free session code was found; try again");
}

Async<Changed> SessionServices::changeHosted(const ServiceRequest& request, std::string refusal,
                                             const Change& change) {
  for (int attempt = 0; attempt < kUpdateAttempts; ++attempt) {
    if (attempt > 0) co_await backOff(attempt);
    auto found = co_await find(request);
    if (!found) co_return found.error();
    if (!found->error.empty()) co_return Changed(serviceError(found->error));
    if (found->record.host != request.client) co_return Changed(serviceError(refusal));
    if (auto refused = change(*found)) co_return Changed(std::move(*refused));
    auto put = co_await store_->put(found->record);
    if (!put) co_return put.error();
    if (*put == PutOutcome::written) co_return Changed(std::move(found->record));
  }
  co_return Changed(serviceError(std::string(kBusy)));
}

ServiceCall SessionServices::answerTo(Result<Changed> changed, int64_t nowMs) const {
  if (!changed) co_return changed.error();
  if (auto* answer = std::get_if<ServiceResult>(&*changed)) co_return std::move(*answer);
  co_return co_await sessionAnswer(std::get<SessionRecord>(*changed), nowMs);
}

ServiceCall SessionServices::heartbeat(const ServiceRequest& request) {
  // A host whose mod takes over the session it already shared names the mod here, so
  // the code its members joined stays the one the mod plays in; without "mod_id" the
  // session keeps the mod it has.
  const std::string modId = getStringValue(request.payload, "mod_id");
  if (auto error = textBoundsError("mod_id", modId)) co_return serviceError(error->message);
  const Change change = [&](Lookup& found) -> std::optional<ServiceResult> {
    found.record.heartbeatAtMs = request.nowMs;
    found.record.suspendedAtMs = 0;  // a restarted host reclaims its suspended session
    if (!modId.empty()) found.record.modId = modId;
    return std::nullopt;
  };
  auto changed = co_await changeHosted(request, "only the session's host may heartbeat it", change);
  co_return co_await answerTo(std::move(changed), request.nowMs);
}

ServiceCall SessionServices::close(const ServiceRequest& request) {
  auto found = co_await find(request);
  if (!found) co_return found.error();
  if (!found->error.empty()) co_return serviceError(found->error);
  if (found->record.host != request.client) co_return serviceError("only the session's host may close it");
  auto removed = co_await store_->remove(found->record.code);
  if (!removed) co_return removed.error();
  co_return okAnswer(found->record.code);
}

ServiceCall SessionServices::suspend(const ServiceRequest& request) {
  const Change change = [&](Lookup& found) -> std::optional<ServiceResult> {
    // Suspended again: it stays reclaimable from the first time.
    if (found.phase != SessionPhase::suspended) found.record.suspendedAtMs = request.nowMs;
    return std::nullopt;
  };
  auto changed = co_await changeHosted(request, "only the session's host may suspend it", change);
  co_return co_await answerTo(std::move(changed), request.nowMs);
}

ServiceCall SessionServices::join(const ServiceRequest& request) {
  auto found = co_await find(request);
  if (!found) co_return found.error();
  if (!found->error.empty()) co_return serviceError(found->error);
  const SessionRecord& record = found->record;
  if (found->phase == SessionPhase::suspended) co_return serviceError("host offline");
  if (record.host == request.client) co_return co_await sessionAnswer(record, request.nowMs);
  // The store counts and admits in one step: joins racing through other calls or other
  // instances cannot take the session past its cap.
  const MemberCap cap{request.nowMs - settings_.windows.memberMs, settings_.maxMembersPerSession};
  auto admitted = co_await store_->admitMember(record.code, request.client, request.nowMs, cap);
  if (!admitted) co_return admitted.error();
  if (*admitted == Admission::full) {
    co_return serviceError("session is full (" + std::to_string(settings_.maxMembersPerSession) + " members)");
  }
  // The state is read again now that the member counts: a broadcast that missed the
  // member stored its state before this read, and one after it pushes to the member.
  auto now = co_await store_->get(record.code);
  if (!now) co_return now.error();
  co_return co_await sessionAnswer(*now ? **now : record, request.nowMs);
}

ServiceCall SessionServices::leave(const ServiceRequest& request) {
  // Leaving what is not there is no failure: the member's goal is met.
  std::string code = normalizeSessionCode(getStringValue(request.payload, "session_code"));
  if (!code.empty()) {
    auto removed = co_await store_->removeMember(code, request.client);
    if (!removed) co_return removed.error();
  }
  co_return okAnswer(code);
}

ServiceCall SessionServices::syncState(const ServiceRequest& request) {
  const Change change = [&](Lookup& found) -> std::optional<ServiceResult> {
    const json::Value* wire = field(request.payload, "state");
    auto state = parseSessionState(wire ? *wire : json::Value(), request.nowMs / 1000);
    if (!state) return serviceError(state.error().message);
    found.record.state = std::move(*state);
    return std::nullopt;
  };
  auto changed = co_await changeHosted(request, "only the session's host may sync its state", change);
  co_return co_await answerTo(std::move(changed), request.nowMs);
}

ServiceCall SessionServices::broadcast(const ServiceRequest& request) {
  std::optional<json::Value> relayed;  // the event as the members get it
  const Change change = [&](Lookup& found) -> std::optional<ServiceResult> {
    const json::Value* event = field(request.payload, "event");
    auto checked = relayedEvent(event ? *event : json::Value(), request.nowMs);
    if (!checked) return serviceError(checked.error().message);
    auto state = stateAfterEvent(found.record.state, *checked, request.nowMs);
    if (!state) return serviceError(state.error().message);
    found.record.state = std::move(*state);
    relayed = std::move(*checked);
    return std::nullopt;
  };
  auto changed = co_await changeHosted(request, "only the session's host may broadcast to it", change);
  if (!changed || std::holds_alternative<ServiceResult>(*changed)) {
    co_return co_await answerTo(std::move(changed), request.nowMs);
  }
  const SessionRecord& record = std::get<SessionRecord>(*changed);
  (*relayed)["session_code"] = record.code;
  auto members = co_await membersOf(record, request.nowMs);
  if (!members) co_return members.error();
  auto answer = co_await sessionAnswer(record, request.nowMs);
  if (!answer) co_return answer.error();
  ServiceResult result = std::move(*answer);
  for (auto& member : *members) {
    json::Value pushed = *relayed;
    pushed["channel"] = kAudioSessionEventChannel;
    result.pushes.push_back(ServicePush{std::move(member), std::move(pushed)});
  }
  result.response["event"] = std::move(*relayed);
  co_return result;
}

using Method = ServiceCall (SessionServices::*)(const ServiceRequest&);

ServiceCall callChecked(std::shared_ptr<SessionServices> services, Method method, const ServiceRequest& request) {
  // Client tokens are kept as hosts and members: a bound keeps each one small.
  if (auto error = textBoundsError("client token", request.client)) co_return serviceError(error->message);
  co_return co_await ((*services).*method)(request);
}

}  // namespace

void addSessionServices(ServiceTable& table, std::shared_ptr<SessionStore> store, SessionSettings settings) {
  auto services = std::make_shared<SessionServices>(std::move(store), settings);
  const std::pair<const char*, Method> methods[] = {
      {"corvane.audio_session.create", &SessionServices::create},
      {"corvane.audio_session.heartbeat", &SessionServices::heartbeat},
      {"corvane.audio_session.close", &SessionServices::close},
      {"corvane.audio_session.suspend", &SessionServices::suspend},
      {"corvane.audio_session.join", &SessionServices::join},
      {"corvane.audio_session.leave", &SessionServices::leave},
      {"corvane.audio_session.sync_state", &SessionServices::syncState},
      {"corvane.audio_session.broadcast", &SessionServices::broadcast},
  };
  for (const auto& entry : methods) {
    auto method = entry.second;  // a plain variable: clang 14 cannot capture a structured binding
    table.add(entry.first,
              [services, method](const ServiceRequest& request) { return callChecked(services, method, request); });
  }
  table.addSweep([services](int64_t nowMs) { return services->sweep(nowMs); });
}

}  // namespace corvane::relay
