// Carries out one mod audio command and answers it.
#include "audio/audio_commands.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <new>

#include "common/debug_switch.h"
#include "common/dynamic_readers.h"
#include "common/log.h"
#include "common/paths.h"
#include "mailbox/mailbox_files.h"

namespace corvane {
namespace {

// Each character passes through unsigned char, so bytes above 127 are valid input for tolower.
std::string asciiLower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Only the last path element is checked, case-insensitively: "/a/Song.MP3" passes, while
// "/a.mp3/song" fails because "song" has no dot.
bool hasMp3Extension(const std::string& path) {
  const auto lastElement = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  const auto dot = lastElement.rfind('.');
  return dot != std::string::npos && asciiLower(lastElement.substr(dot)) == ".mp3";
}

json::Value idResult(const std::string& handle) {
  json::Value result = json::Value::object();
  result["id"] = handle;
  return result;
}

// The checks run in order (path present, path resolves, .mp3 name, file exists), and the first
// failure returns an error with no result.
AudioCommandOutcome playCommand(AudioManager& manager, const MonitoredMod& mod, const json::Value& command) {
  const std::string requestedPath = getStringValue(command, "path");
  if (requestedPath.empty()) return {std::nullopt, Error{"audio path is required"}};
  const std::string handle = getAudioHandle(command);
  auto resolved = resolveAudioPath(mod, requestedPath);
  if (!resolved) return {std::nullopt, resolved.error()};
  if (!hasMp3Extension(*resolved)) {
    return {std::nullopt, Error{fmt::format("only .mp3 playback is supported: {}", *resolved)}};
  }
  struct stat status {};
  // Any stat failure, not only a missing file, is reported as "audio file not found".
  if (::stat(resolved->c_str(), &status) != 0) {
    return {std::nullopt, Error{fmt::format("audio file not found: {}", *resolved)}};
  }
  std::optional<double> volume = getFloatValue(command, "volume");
  // The volume is clamped only when one is given; an absent volume reaches Play as nullopt.
  if (volume) volume = clampAudioVolume(*volume);
  const bool loop = getBoolValue(command, "loop");
  const bool startPaused = getBoolValue(command, "startPaused");
  // Tracks are owned by the mod's dynamic-data folder together with the command's sessionId, which
  // may be empty.
  const AudioTrackOwner owner{mod.DynamicDataPath, getStringValue(command, "sessionId")};
  // Decodes on this (the mod's sender) thread unless the file is cached.
  if (auto err = manager.Play(handle, *resolved, loop, startPaused, volume, 0, owner)) return {std::nullopt, err};
  if (isDebug) logf("Audio: Playing {} for mod {}\n", *resolved, mod.Name);
  return {idResult(handle), std::nullopt};
}

// Every field is copied from the manager's track state; a GetState error is passed on unchanged.
AudioCommandOutcome getStateCommand(AudioManager& manager, const std::string& handle) {
  auto state = manager.GetState(handle);
  if (!state) return {std::nullopt, state.error()};
  json::Value result = json::Value::object();
  result["id"] = state->Key;
  result["path"] = state->Path;
  result["isPlaying"] = state->IsPlaying;
  result["isPaused"] = state->IsPaused;
  result["positionMs"] = state->PositionMs;
  result["durationMs"] = state->DurationMs;
  result["volume"] = state->Volume;
  result["loop"] = state->Loop;
  return {std::move(result), std::nullopt};
}

}  // namespace

Status handleAudioCommand(const MonitoredMod& mod, const json::Value& message) {
  return handleAudioCommand(bridgeAudio(), mod, message);
}

Status handleAudioCommand(AudioManager& manager, const MonitoredMod& mod, const json::Value& message) {
  // Called on the mod's sender thread: nothing a command runs into may escape from
  // here. A failure fails this command alone, answered like any other error.
  AudioCommandOutcome outcome;
  // bad_alloc is caught first because it also derives from std::exception, so out-of-memory gets
  // its own fixed message instead of what().
  try {
    outcome = executeAudioCommand(manager, mod, message);
  } catch (const std::bad_alloc&) {
    outcome = {std::nullopt, Error{"audio command failed: not enough memory"}};
  } catch (const std::exception& e) {
    outcome = {std::nullopt, Error{std::string("audio command failed: ") + e.what()}};
  }
  // Without a req_id the command's error goes back to the caller and no answer is queued.
  const std::string reqID = getStringValue(message, "req_id");
  // Without a request id nobody waits for an answer: the sender logs the failure.
  if (reqID.empty()) return outcome.error;
  try {
    sendLocalAudioResponse(mod, message, reqID, std::move(outcome.result), outcome.error);
  } catch (const std::exception& e) {
    // The answer could not be written: the sender logs what happened instead.
    return Error{std::string("audio response failed: ") + e.what()};
  }
  return std::nullopt;
}

// The action is lower-cased, so "PLAY" works like "play". play and stop_all need no handle. Every
// other action picks a callable, except get_state, which leaves it empty and is dispatched after
// the handle check. An unknown action is refused before the handle is looked at, so "jump" with no
// id reports the action, not the missing handle.
AudioCommandOutcome executeAudioCommand(AudioManager& manager, const MonitoredMod& mod, const json::Value& command) {
  const std::string action = asciiLower(getStringValue(command, "action"));
  if (action == "play") return playCommand(manager, mod, command);
  if (action == "stop_all") {
    manager.StopAll();
    json::Value result = json::Value::object();
    result["ok"] = true;
    return {std::move(result), std::nullopt};
  }

  using TrackAction = std::function<Status(const std::string& handle)>;
  TrackAction act;
  if (action == "seek") {
    // A missing positionMs seeks to 0.
    const int64_t positionMs = getInt64Value(command, "positionMs", 0);
    // The manager is captured by reference, which holds because act runs before this function
    // returns.
    act = [&, positionMs](const std::string& handle) { return manager.Seek(handle, positionMs); };
  } else if (action == "stop") {
    act = [&](const std::string& handle) { return manager.Stop(handle); };
  } else if (action == "pause") {
    act = [&](const std::string& handle) { return manager.Pause(handle); };
  } else if (action == "resume") {
    act = [&](const std::string& handle) { return manager.Resume(handle); };
  } else if (action == "fade_in") {
    const int64_t durationMs = getInt64Value(command, "durationMs", 0);
    std::optional<double> volume = getFloatValue(command, "volume");
    if (volume) volume = clampAudioVolume(*volume);
    // The fade-in target volume, like play's, is clamped only when present.
    act = [&, durationMs, volume](const std::string& handle) { return manager.FadeIn(handle, durationMs, volume); };
  } else if (action == "restart") {
    act = [&](const std::string& handle) { return manager.Restart(handle); };
  } else if (action == "fade_out") {
    const int64_t durationMs = getInt64Value(command, "durationMs", 0);
    act = [&, durationMs](const std::string& handle) { return manager.FadeOut(handle, durationMs); };
  } else if (action != "get_state") {
    return {std::nullopt, Error{fmt::format("unsupported audio action '{}'", action)}};
  }

  const std::string handle = getAudioHandle(command);
  if (handle.empty()) return {std::nullopt, Error{"audio handle is required"}};
  if (action == "get_state") return getStateCommand(manager, handle);
  // The answer names the track even when the action fails.
  return {idResult(handle), act(handle)};
}

// The answer goes to the mod's local inbox. For example, a failed stop on "x" becomes
// {"channel":"audio_response","sessionId":…,"req_id":…,"response":{"id":"x","status":"error","error":…}}.
void sendLocalAudioResponse(const MonitoredMod& mod, const json::Value& command, const std::string& reqID,
                            std::optional<json::Value> result, const Status& commandError) {
  const std::string sessionID = getStringValue(command, "sessionId");
  // When the command has no sessionId, nothing is queued, and handleAudioCommand still returns no
  // error.
  if (reqID.empty() || sessionID.empty()) return;
  json::Value response = result ? std::move(*result) : json::Value::object();
  if (commandError) {
    response["status"] = "error";
    response["error"] = commandError->message;
  } else {
    response["status"] = "success";
  }
  json::Value message = json::Value::object();
  message["channel"] = "audio_response";
  message["sessionId"] = sessionID;
  message["req_id"] = reqID;
  message["response"] = std::move(response);
  enqueueLocalAudioMessage(mod.DynamicDataPath, std::move(message));
}

// Tracks played without an id are keyed by their path, so later commands can name them by that
// same path.
std::string getAudioHandle(const json::Value& command) {
  std::string handle = getStringValue(command, "id");
  if (handle.empty()) handle = getStringValue(command, "path");
  return handle;
}

// The path is trimmed first. Absolute paths are only cleaned. Relative paths lose one leading
// "data_static/", so "data_static/a.mp3" and "a.mp3" both resolve under the mod root's data_static
// folder.
Result<std::string> resolveAudioPath(const MonitoredMod& mod, const std::string& requestedPath) {
  std::string path(trimSpace(requestedPath));
  if (path.empty()) return Error{"audio path is required"};
  // Absolute paths are taken as they are: mods may name files outside their folder.
  if (path.front() == '/') return cleanPath(path);
  constexpr std::string_view kPrefix = "data_static/";
  if (path.starts_with(kPrefix)) path.erase(0, kPrefix.size());
  return resolveRelativePath(joinPath({mod.ModRootPath, "data_static"}), path);
}

Result<std::string> resolveRelativePath(const std::string& basePath, const std::string& relativePath) {
  const std::string cleaned = cleanPath(relativePath);
  // A path that cleans to ".", such as "./", names the folder itself and is refused like an empty
  // path.
  if (cleaned == ".") return Error{"audio path is required"};
  const std::string resolved = joinPath({basePath, cleaned});
  auto relative = lexicalRelativePath(basePath, resolved);
  if (!relative) return relative.error();
  // Lexical only: a symbolic link inside the folder is not followed.
  if (*relative == ".." || relative->starts_with("../")) {
    return Error{"audio path escapes the allowed mod directory"};
  }
  return resolved;
}

// Both paths are cleaned and split on '/', and their common leading parts are dropped. Each
// remaining base part becomes "..", and the remaining target parts follow. For base
// /m/data_static, target /m/data_static/sfx/a.mp3 gives "sfx/a.mp3", and target /m/other gives
// "../other". Rooted and unrooted paths cannot be compared.
Result<std::string> lexicalRelativePath(const std::string& basePath, const std::string& targetPath) {
  std::string base = cleanPath(basePath);
  const std::string target = cleanPath(targetPath);
  if (base == target) return std::string(".");
  if (base == ".") base.clear();
  const auto cannot = [&] { return Error{fmt::format("Rel: can't make {} relative to {}", targetPath, basePath)}; };
  const bool baseRooted = !base.empty() && base.front() == '/';
  const bool targetRooted = !target.empty() && target.front() == '/';
  if (baseRooted != targetRooted) return cannot();

  const auto split = [](const std::string& path) {
    std::vector<std::string> parts;
    size_t pos = 0;
    // Empty pieces are skipped, so a leading slash adds no part: "/m/d" splits into [m, d].
    while (pos <= path.size()) {
      size_t next = path.find('/', pos);
      if (next == std::string::npos) next = path.size();
      if (next > pos) parts.push_back(path.substr(pos, next - pos));
      pos = next + 1;
    }
    return parts;
  };
  const auto baseParts = split(base);
  // A target of "." counts as no parts: with base "a" the result is "..".
  const auto targetParts = split(target == "." ? std::string() : target);
  size_t common = 0;
  while (common < baseParts.size() && common < targetParts.size() && baseParts[common] == targetParts[common]) {
    ++common;
  }
  std::vector<std::string> out;
  for (size_t i = common; i < baseParts.size(); ++i) {
    // A leftover ".." in the base would need the unknown name of the folder above the start, so no
    // relative path can be made.
    if (baseParts[i] == "..") return cannot();  // a base above its own start cannot be climbed out of
    out.push_back("..");
  }
  for (size_t i = common; i < targetParts.size(); ++i) out.push_back(targetParts[i]);
  if (out.empty()) return std::string(".");
  std::string joined = out[0];
  for (size_t i = 1; i < out.size(); ++i) joined += "/" + out[i];
  return joined;
}

}  // namespace corvane
