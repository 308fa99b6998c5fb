#pragma once
// The synced-audio session services: a host creates a session under a code, keeps it
// alive with heartbeats, stores its track state and broadcasts track events; members
// join by code and get the state, then the host's events pushed as
// "audio_session_event" events. Only the host may act on its session.
#include <cstddef>
#include <memory>
#include <string_view>

#include "relay/services.h"
#include "relay/session_store.h"

namespace corvane::relay {

inline constexpr std::string_view kAudioSessionEventChannel = "audio_session_event";

struct SessionSettings {
  SessionWindows windows;
  size_t maxSessions = 1000;          ///< live and suspended sessions, all hosts together
  size_t maxSessionsPerHost = 16;     ///< live and suspended sessions of one host client
  size_t maxMembersPerSession = 256;  ///< members present at once, the host not counted
};

/// Registers "corvane.audio_session.create", ".heartbeat", ".close", ".suspend", ".join",
/// ".leave", ".sync_state" and ".broadcast" over `store`, and the store's expiry sweep.
void addSessionServices(ServiceTable& table, std::shared_ptr<SessionStore> store, SessionSettings settings);

}  // namespace corvane::relay
