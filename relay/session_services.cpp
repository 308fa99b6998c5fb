#include "relay/session_services.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "common/dynamic_readers.h"
#include "relay/session_codes.h"
#include "relay/session_event.h"

namespace corvane::relay {

namespace {

constexpr int kCodeAttempts = 8;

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

// A session found for a call, with where it stands.
struct Found {
  SessionRecord record;
  SessionPhase phase;
};

class SessionServices {
 public:
  SessionServices(std::shared_ptr<SessionStore> store, SessionSettings settings)
      : store_(std::move(store)), settings_(settings) {}

  ServiceResult create(const ServiceRequest& request);
  ServiceResult heartbeat(const ServiceRequest& request);
  ServiceResult close(const ServiceRequest& request);
  ServiceResult suspend(const ServiceRequest& request);
  ServiceResult join(const ServiceRequest& request);
  ServiceResult leave(const ServiceRequest& request);
  ServiceResult syncState(const ServiceRequest& request);
  ServiceResult broadcast(const ServiceRequest& request);
  void sweep(int64_t nowMs) { store_->sweep(settings_.windows, nowMs); }

 private:
  /// The session the payload's "session_code" names, unless it is unknown or expired
  /// (then the error to answer).
  Result<Found> find(const ServiceRequest& request) const;
  std::vector<std::string> membersOf(const SessionRecord& record, int64_t nowMs) const {
    return store_->membersSince(record.code, nowMs - settings_.windows.memberMs);
  }
  /// The answer every call that finds a session gives: its code, mod id, member count
  /// and state.
  ServiceResult sessionAnswer(const SessionRecord& record, int64_t nowMs) const;
  /// The host's session for `modId` that may be taken up again, preferring a live one.
  std::optional<SessionRecord> hostedFor(const ServiceRequest& request, std::string_view modId, bool orSuspended) const;

  std::shared_ptr<SessionStore> store_;
  SessionSettings settings_;
};

Result<Found> SessionServices::find(const ServiceRequest& request) const {
  std::string given = getStringValue(request.payload, "session_code");
  if (given.empty()) return Error{"session_code is required"};
  std::string code = normalizeSessionCode(given);
  auto record = code.empty() ? std::nullopt : store_->get(code);
  if (!record) return Error{"session not found"};
  SessionPhase phase = sessionPhase(*record, settings_.windows, request.nowMs);
  if (phase == SessionPhase::gone) return Error{"session not found"};
  if (phase == SessionPhase::expired) return Error{"session expired"};
  return Found{std::move(*record), phase};
}

ServiceResult SessionServices::sessionAnswer(const SessionRecord& record, int64_t nowMs) const {
  const size_t members = membersOf(record, nowMs).size();
  ServiceResult result = okAnswer(record.code);
  result.response["session"] = json::Value{{"session_code", record.code}, {"mod_id", record.modId},
                                           {"member_count", members}};
  result.response["member_count"] = members;
  result.response["state"] = sessionStateToWire(record.state);
  return result;
}

std::optional<SessionRecord> SessionServices::hostedFor(const ServiceRequest& request, std::string_view modId,
                                                       bool orSuspended) const {
  std::optional<SessionRecord> best;
  for (auto& record : store_->hostedBy(request.client)) {
    SessionPhase phase = sessionPhase(record, settings_.windows, request.nowMs);
    bool usable = phase == SessionPhase::live || (orSuspended && phase == SessionPhase::suspended);
    if (!usable || !equalsIgnoringCase(record.modId, modId)) continue;
    // A live session before a suspended one, then the one heard from last.
    auto rank = [](const SessionRecord& r) { return std::pair(r.suspendedAtMs == 0, r.heartbeatAtMs); };
    if (!best || rank(record) > rank(*best)) best = std::move(record);
  }
  return best;
}

ServiceResult SessionServices::create(const ServiceRequest& request) {
  std::string modId = getStringValue(request.payload, "mod_id");
  if (auto error = textBoundsError("mod_id", modId)) return serviceError(error->message);
  bool resumeOnly = getBoolValue(request.payload, "resume_only");
  if (auto existing = hostedFor(request, modId, resumeOnly)) {
    // The host is back: its session is live again.
    existing->heartbeatAtMs = request.nowMs;
    existing->suspendedAtMs = 0;
    store_->put(*existing);
    return sessionAnswer(*existing, request.nowMs);
  }
  if (resumeOnly) return serviceError("session not found");

  auto hosted = store_->hostedBy(request.client);
  auto active = std::count_if(hosted.begin(), hosted.end(), [&](const SessionRecord& record) {
    SessionPhase phase = sessionPhase(record, settings_.windows, request.nowMs);
    return phase == SessionPhase::live || phase == SessionPhase::suspended;
  });
  if (static_cast<size_t>(active) >= settings_.maxSessionsPerHost) {
    return serviceError("a client may host at most " + std::to_string(settings_.maxSessionsPerHost) +
                        " sessions at once");
  }
  if (store_->activeCount() >= settings_.maxSessions) {
    return serviceError("the relay hosts as many sessions as it may; try again later");
  }
  SessionRecord record;
  for (int attempt = 0; attempt < kCodeAttempts && record.code.empty(); ++attempt) {
    auto code = newSessionCode();
    if (!code) return serviceError(code.error().message);
    if (!store_->get(*code)) record.code = std::move(*code);
  }
  if (record.code.empty()) return serviceError("no free session code was found; try again");
  record.host = request.client;
  record.modId = std::move(modId);
  record.state.updatedAt = request.nowMs / 1000;
  record.createdAtMs = request.nowMs;
  record.heartbeatAtMs = request.nowMs;
  store_->put(record);
  return sessionAnswer(record, request.nowMs);
}

ServiceResult SessionServices::heartbeat(const ServiceRequest& request) {
  auto found = find(request);
  if (!found) return serviceError(found.error().message);
  SessionRecord& record = found->record;
  if (record.host != request.client) return serviceError("only the session's host may heartbeat it");
  record.heartbeatAtMs = request.nowMs;
  record.suspendedAtMs = 0;  // a restarted host reclaims its suspended session
  store_->put(record);
  return sessionAnswer(record, request.nowMs);
}

ServiceResult SessionServices::close(const ServiceRequest& request) {
  auto found = find(request);
  if (!found) return serviceError(found.error().message);
  if (found->record.host != request.client) return serviceError("only the session's host may close it");
  store_->remove(found->record.code);
  return okAnswer(found->record.code);
}

ServiceResult SessionServices::suspend(const ServiceRequest& request) {
  auto found = find(request);
  if (!found) return serviceError(found.error().message);
  SessionRecord& record = found->record;
  if (record.host != request.client) return serviceError("only the session's host may suspend it");
  if (found->phase != SessionPhase::suspended) {
    record.suspendedAtMs = request.nowMs;
    store_->put(record);
  }
  return sessionAnswer(record, request.nowMs);
}

ServiceResult SessionServices::join(const ServiceRequest& request) {
  auto found = find(request);
  if (!found) return serviceError(found.error().message);
  const SessionRecord& record = found->record;
  if (found->phase == SessionPhase::suspended) return serviceError("host offline");
  if (record.host != request.client) {
    auto members = membersOf(record, request.nowMs);
    bool known = std::find(members.begin(), members.end(), request.client) != members.end();
    if (!known && members.size() >= settings_.maxMembersPerSession) {
      return serviceError("session is full (" + std::to_string(settings_.maxMembersPerSession) + " members)");
    }
    store_->touchMember(record.code, request.client, request.nowMs);
  }
  return sessionAnswer(record, request.nowMs);
}

ServiceResult SessionServices::leave(const ServiceRequest& request) {
  // Leaving what is not there is no failure: the member's goal is met.
  std::string code = normalizeSessionCode(getStringValue(request.payload, "session_code"));
  if (!code.empty()) store_->removeMember(code, request.client);
  return okAnswer(code);
}

ServiceResult SessionServices::syncState(const ServiceRequest& request) {
  auto found = find(request);
  if (!found) return serviceError(found.error().message);
  SessionRecord& record = found->record;
  if (record.host != request.client) return serviceError("only the session's host may sync its state");
  const json::Value* wire = field(request.payload, "state");
  auto state = parseSessionState(wire ? *wire : json::Value(), request.nowMs / 1000);
  if (!state) return serviceError(state.error().message);
  record.state = std::move(*state);
  store_->put(record);
  return sessionAnswer(record, request.nowMs);
}

ServiceResult SessionServices::broadcast(const ServiceRequest& request) {
  auto found = find(request);
  if (!found) return serviceError(found.error().message);
  SessionRecord& record = found->record;
  if (record.host != request.client) return serviceError("only the session's host may broadcast to it");
  const json::Value* event = field(request.payload, "event");
  auto relayed = relayedEvent(event ? *event : json::Value(), request.nowMs);
  if (!relayed) return serviceError(relayed.error().message);
  auto state = stateAfterEvent(record.state, *relayed, request.nowMs);
  if (!state) return serviceError(state.error().message);
  record.state = std::move(*state);
  store_->put(record);

  (*relayed)["session_code"] = record.code;
  ServiceResult result = sessionAnswer(record, request.nowMs);
  for (auto& member : membersOf(record, request.nowMs)) {
    json::Value pushed = *relayed;
    pushed["channel"] = kAudioSessionEventChannel;
    result.pushes.push_back(ServicePush{std::move(member), std::move(pushed)});
  }
  result.response["event"] = std::move(*relayed);
  return result;
}

}  // namespace

void addSessionServices(ServiceTable& table, std::shared_ptr<SessionStore> store, SessionSettings settings) {
  auto services = std::make_shared<SessionServices>(std::move(store), settings);
  using Method = ServiceResult (SessionServices::*)(const ServiceRequest&);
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
    table.add(entry.first, [services, method](const ServiceRequest& request) {
      // Client tokens are kept as hosts and members: a bound keeps each one small.
      if (auto error = textBoundsError("client token", request.client)) return serviceError(error->message);
      return ((*services).*method)(request);
    });
  }
  table.addSweep([services](int64_t nowMs) { services->sweep(nowMs); });
}

}  // namespace corvane::relay
