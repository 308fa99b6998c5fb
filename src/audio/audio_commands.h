#pragma once
// The mod audio command protocol ("audio_bridge"): a mod appends an "audio_command"
// message to its outbox; the outbox sender hands it here on the mod's own thread; we
// carry it out against the audio manager and, when the mod asked for an answer (it
// sent a "req_id"), merge an "audio_response" into the same mod's inbox. Track ends
// come back as "audio_event" messages from the manager.
//
// Also the path rules for mod audio files, shared with the synced commands.
#include <optional>
#include <string>

#include "audio/audio_manager.h"
#include "common/error.h"
#include "common/json.h"
#include "discovery/monitored_mod.h"

namespace corvane {

/// The outbox sender's handler for "audio_command" messages, on `bridgeAudio()`.
/// Returns an error only when the command carried no "req_id" (otherwise the outcome
/// went into the mod's "audio_response").
Status handleAudioCommand(const MonitoredMod& mod, const json::Value& message);
/// The same against a given manager.
Status handleAudioCommand(AudioManager& manager, const MonitoredMod& mod, const json::Value& message);

/// What one command produced: its result object (none for some failures) and its error.
struct AudioCommandOutcome {
  std::optional<json::Value> result;
  Status error;
};

AudioCommandOutcome executeAudioCommand(AudioManager& manager, const MonitoredMod& mod, const json::Value& command);

/// Merges the "audio_response" for `command` into the mod's inbox; sends nothing when
/// `reqID` or the command's "sessionId" is empty.
void sendLocalAudioResponse(const MonitoredMod& mod, const json::Value& command, const std::string& reqID,
                            std::optional<json::Value> result, const Status& commandError);

/// The track handle: the "id" text, else the "path" text as sent (trimmed, not resolved).
std::string getAudioHandle(const json::Value& command);

/// The file a mod means: an absolute path as it is (cleaned); anything else below the
/// mod's "data_static" folder (a leading "data_static/" is dropped), never above it.
Result<std::string> resolveAudioPath(const MonitoredMod& mod, const std::string& requestedPath);
/// `relativePath` joined to `basePath`; fails when it leads out of `basePath`.
Result<std::string> resolveRelativePath(const std::string& basePath, const std::string& relativePath);

/// The lexical path from `basePath` to `targetPath` ("." when equal, "../x" when above);
/// fails when one is absolute and the other not, or when it cannot be expressed.
Result<std::string> lexicalRelativePath(const std::string& basePath, const std::string& targetPath);

}  // namespace corvane
