#pragma once
// What the relay refuses to pass on: messages that no client could decode, and
// messages on the channels that only the relay itself (or the daemon, locally) writes.
#include <optional>
#include <string>
#include <string_view>

namespace corvane::relay {

/// Nesting deeper than this (objects and arrays, the message itself being level 1)
/// is refused.
inline constexpr int kMaxMessageDepth = 64;

/// Why a message, as compact JSON text, could not be decoded by a client: invalid UTF-8
/// in a string, a number beyond the range of a double, or nesting deeper than
/// kMaxMessageDepth. nullopt when it is fine.
std::optional<std::string> undecodableReason(std::string_view compactMessage);

/// The same checks on a whole posted array, before it is split into messages (splitting
/// would already repair invalid UTF-8 and refuse deep nesting with a vaguer error): its
/// own brackets add one level to each message's depth.
std::optional<std::string> undecodablePayloadReason(std::string_view payload);

/// The channel of a message that claims one the relay keeps for itself
/// ("service_response", "audio_session_event") or that mods take as the daemon's own
/// ("audio_response", "audio_event", "corvane_status"), trimmed and lower-cased;
/// nullopt for every other message. Any key spelled "channel" in any letter case counts.
std::optional<std::string> reservedChannelOf(std::string_view compactMessage);

}  // namespace corvane::relay
