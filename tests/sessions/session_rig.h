#pragma once
// A session manager on stand-ins: scripted relay services that record every call, a
// timer queue and local clock moved by hand, an audio manager on recording outputs,
// and real mod folders in a temp folder, each with one small MP3 in "data_static".
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../audio/audio_manager_fakes.h"
#include "common/clock.h"
#include "common/dynamic_readers.h"
#include "sessions/audio_session_manager.h"
#include "sessions/timer_queue.h"
#include "temp_dir.h"

namespace corvane::testing {

/// Answers service calls from a script and records them. Unscripted calls get a
/// relay-like answer: "create" a fresh code, "broadcast" its event stamped with a start
/// time (server now + "delay_ms"), everything else an empty object.
class ScriptedServices {
 public:
  struct Call {
    std::string service;
    json::Value payload;
  };
  using Handler = std::function<ServiceCallResult(const json::Value& payload)>;

  explicit ScriptedServices(std::function<int64_t()> serverNowMs) : serverNowMs_(std::move(serverNowMs)) {}

  ServiceCaller caller() {
    return [this](const std::string& service, const json::Value& payload) { return call(service, payload); };
  }

  /// The next call of `service` succeeds with `response`.
  void answer(const std::string& service, json::Value response) {
    std::lock_guard lock(mu_);
    queued_[service].push_back(ServiceCallResult{std::move(response), std::nullopt});
  }
  /// The next call of `service` fails with `message`.
  void fail(const std::string& service, const std::string& message) {
    std::lock_guard lock(mu_);
    queued_[service].push_back(
        ServiceCallResult{json::Value{{"error", message}}, Error{message}});
  }
  /// Every call of `service` (after the queued ones) goes to `handler`.
  void always(const std::string& service, Handler handler) {
    std::lock_guard lock(mu_);
    handlers_[service] = std::move(handler);
  }

  std::vector<Call> calls(const std::string& service = "") {
    std::lock_guard lock(mu_);
    std::vector<Call> out;
    for (const Call& c : calls_) {
      if (service.empty() || c.service == service) out.push_back(c);
    }
    return out;
  }
  size_t count(const std::string& service) { return calls(service).size(); }
  void forget() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

 private:
  ServiceCallResult call(const std::string& service, const json::Value& payload) {
    Handler handler;
    {
      std::lock_guard lock(mu_);
      calls_.push_back(Call{service, payload});
      auto& queue = queued_[service];
      if (!queue.empty()) {
        ServiceCallResult next = queue.front();
        queue.pop_front();
        return next;
      }
      if (auto it = handlers_.find(service); it != handlers_.end()) handler = it->second;
    }
    if (handler) return handler(payload);
    return defaultAnswer(service, payload);
  }

  ServiceCallResult defaultAnswer(const std::string& service, const json::Value& payload) {
    if (service == "corvane.audio_session.create") {
      std::lock_guard lock(mu_);
      return ServiceCallResult{json::Value{{"session_code", fmt::format("HOST1-{:05d}", ++created_)}}, std::nullopt};
    }
    if (service == "corvane.audio_session.broadcast") {
      json::Value event = payload.contains("event") ? payload["event"] : json::Value::object();
      event["start_at_ms"] = serverNowMs_() + getInt64Value(event, "delay_ms", 0);
      return ServiceCallResult{json::Value{{"event", event}}, std::nullopt};
    }
    return ServiceCallResult{json::Value::object(), std::nullopt};
  }

  std::function<int64_t()> serverNowMs_;
  std::mutex mu_;
  std::vector<Call> calls_;
  std::map<std::string, std::deque<ServiceCallResult>> queued_;
  std::map<std::string, Handler> handlers_;
  int created_ = 0;
};

/// Payloads are compared through their compact text.
inline std::string text(const json::Value& value) { return json::dump(value); }

inline const char* kFixtureFiles[] = {"s44_stereo_440hz_1500ms.mp3", "s48_stereo_1000hz_1s.mp3",
                                      "s22_mono_880hz_1s.mp3"};

struct SessionRig {
  static constexpr int64_t kDecodedBytes = 2 * kBytesPerSecond;  // every file decodes to 2 s

  explicit SessionRig(int modCount = 1) {
    // An hour ahead of the wall clock, which the audio manager reads for a synced start:
    // every start then lies ahead of it and plays exactly from its record's offset.
    const int64_t start = unixMillis() + 3'600'000;
    timers = std::make_shared<ManualTimerQueue>(start);
    services = std::make_unique<ScriptedServices>([this] { return manager->currentEstimatedServerMs(); });
    for (int i = 0; i < modCount; ++i) {
      MonitoredMod mod;
      mod.Name = "Mod" + std::string(1, static_cast<char>('A' + i));
      mod.ModRootPath = dir / ("mods/" + mod.Name);
      mod.DynamicDataPath = dir / ("data/" + mod.Name);
      std::filesystem::create_directories(mod.ModRootPath + "/data_static/sounds");
      std::filesystem::create_directories(mod.DynamicDataPath);
      const std::string file = mod.ModRootPath + "/data_static/sounds/beat.mp3";
      std::filesystem::copy_file(std::string(CORVANE_SOURCE_DIR) + "/tests/fixtures/mp3/" + kFixtureFiles[i % 3], file);
      decoder.add(file, kDecodedBytes);
      mods.push_back(mod);
    }
    std::filesystem::create_directories(dir / "files");
    audio = std::make_unique<AudioManager>(AudioManagerOptions{decoder.loader(), outputs.factory(), audioClock});
    AudioSessionDeps deps;
    deps.callService = services->caller();
    deps.audio = audio.get();
    deps.timers = timers;
    deps.localNowMs = [t = timers] { return t->nowMs(); };
    deps.loadPcm = decoder.loader();
    deps.filesDir = dir / "files";
    deps.startLeadMs = 0;
    manager = std::make_unique<AudioSessionManager>(std::move(deps));
    EXPECT_FALSE(manager->initialize(mods).has_value());
  }

  std::string assetPath(int i = 0) const { return mods.at(i).ModRootPath + "/data_static/sounds/beat.mp3"; }
  std::string assetHash(int i = 0) { return *hashFileSHA256(assetPath(i)); }
  int64_t now() { return timers->nowMs(); }
  void advance(int64_t ms) { timers->advanceBy(ms); }

  /// The mod's mailbox moved `ageSeconds` ago (the game runs it when that is under 15 s).
  void touchMailbox(int i, int64_t ageSeconds = 0) {
    const std::string path = mods.at(i).DynamicDataPath + "/outbox.json";
    writeText(path, "[]");
    struct utimbuf times{};
    times.actime = times.modtime = static_cast<time_t>(unixSeconds() - ageSeconds);
    ::utime(path.c_str(), &times);
  }
  std::string markerPath(int i = 0) const { return mods.at(i).DynamicDataPath + "/audio_sync_session.json"; }
  bool hasMarker(int i = 0) const { return std::filesystem::exists(markerPath(i)); }

  /// A track record of mod `i`'s file.
  AudioSessionTrack track(const std::string& id, int i = 0) {
    AudioSessionTrack t;
    t.TrackID = id;
    t.AssetID = "sounds/beat.mp3";
    t.AssetHash = assetHash(i);
    t.RelativePath = "sounds/beat.mp3";
    t.EventType = "play";
    t.StartAtMs = now();
    t.UpdatedAt = unixSeconds();
    return t;
  }

  /// Local synced track keys, sorted.
  std::vector<std::string> activeKeys() {
    auto keys = audio->ActiveKeys();
    std::sort(keys.begin(), keys.end());
    return keys;
  }

  /// A hosted session's state, read through the status file's view of the table.
  std::optional<AudioSessionState> hostedState(const std::string& code) {
    for (const auto& hosted : manager->uniqueHostedSessions()) {
      if (hosted->SessionCode == code) return hosted->State;
    }
    return std::nullopt;
  }

  TempDir dir;
  std::shared_ptr<ManualTimerQueue> timers;
  std::unique_ptr<ScriptedServices> services;
  std::vector<MonitoredMod> mods;
  FakeDecoder decoder;
  FakeOutputFactory outputs;
  std::shared_ptr<FakeClock> audioClock = std::make_shared<FakeClock>();
  std::unique_ptr<AudioManager> audio;
  std::unique_ptr<AudioSessionManager> manager;  // last: goes first
};

/// A command message as a mod writes it.
inline json::Value command(const std::string& jsonText) {
  json::Value value = json::Value::parse(jsonText);
  value["channel"] = "audio_sync_command";
  return value;
}

}  // namespace corvane::testing
