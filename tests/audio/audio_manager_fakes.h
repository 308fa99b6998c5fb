#pragma once
// Stand-ins for the audio manager's edges, for tests that need exact call orders:
// an output stream that records what the manager asks of it, a clock moved by hand,
// and a decoder that makes silent buffers of chosen lengths.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "audio/audio_manager.h"
#include "audio/audio_manager_clock.h"
#include "audio/pcm.h"
#include "audio/platform_audio_track.h"
#include "wait.h"

namespace corvane::testing {

/// Records every control call; its end and failure are set by the test.
class FakeOutput final : public PlatformAudioTrack {
 public:
  FakeOutput(PcmBuffer pcm, bool loop, bool startPaused, int64_t offset, double initialVolume,
             OutputAlignment alignAt = std::nullopt)
      : pcm(std::move(pcm)), loop(loop), startPaused(startPaused), offset(offset), initialVolume(initialVolume),
        alignAt(alignAt), paused_(startPaused), volume_(initialVolume) {}

  // What the manager created it with.
  const PcmBuffer pcm;
  const bool loop;
  const bool startPaused;
  const int64_t offset;
  const double initialVolume;
  const OutputAlignment alignAt;  // a synced start: when the data at `offset` is to be heard

  int64_t BufferedSize() override { return 0; }
  Status Err() override {
    std::function<void()> hook;
    Status err;
    {
      std::lock_guard lock(mu_);
      hook = std::exchange(onCheck_, nullptr);
      err = err_;
    }
    if (hook) hook();
    return err;
  }
  bool HasEnded() override {
    std::lock_guard lock(mu_);
    return ended_;
  }
  bool IsPlaying() override {
    std::lock_guard lock(mu_);
    return !paused_ && !stopped_ && !ended_ && !err_;
  }
  Status Pause() override {
    std::lock_guard lock(mu_);
    paused_ = true;
    ++pauseCalls_;
    return std::nullopt;
  }
  Status Resume() override {
    std::lock_guard lock(mu_);
    paused_ = false;
    ++resumeCalls_;
    return std::nullopt;
  }
  Status SetVolume(double volume) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      if (throwOnSetVolume_) throw std::runtime_error("output volume exploded");
      if (volume > 0) hook = std::exchange(beforeAudible_, nullptr);
    }
    // Runs on the caller's thread between its decision and the store: a preempted caller.
    if (hook) hook();
    std::lock_guard lock(mu_);
    volume_ = volume;
    volumes_.push_back(volume);
    return std::nullopt;
  }
  void Stop() override {
    std::lock_guard lock(mu_);
    stopped_ = true;
    ++stopCalls_;
  }

  // Test controls.
  void finish() {
    std::lock_guard lock(mu_);
    ended_ = true;
  }
  void fail(std::string message) {
    std::lock_guard lock(mu_);
    err_ = Error{std::move(message)};
  }
  /// Runs once, on the watcher's thread, the next time the watcher asks for the error.
  void onNextCheck(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    onCheck_ = std::move(hook);
  }

  /// Runs once, on the caller's thread, when the next audible volume is about to be stored.
  void beforeNextAudibleVolume(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    beforeAudible_ = std::move(hook);
  }
  /// Every later SetVolume throws.
  void throwOnSetVolume() {
    std::lock_guard lock(mu_);
    throwOnSetVolume_ = true;
  }

  bool paused() {
    std::lock_guard lock(mu_);
    return paused_;
  }
  bool stopped() {
    std::lock_guard lock(mu_);
    return stopped_;
  }
  int stopCalls() {
    std::lock_guard lock(mu_);
    return stopCalls_;
  }
  int resumeCalls() {
    std::lock_guard lock(mu_);
    return resumeCalls_;
  }
  double volume() {
    std::lock_guard lock(mu_);
    return volume_;
  }
  std::vector<double> volumes() {
    std::lock_guard lock(mu_);
    return volumes_;
  }

 private:
  std::mutex mu_;
  bool paused_;
  bool stopped_ = false;
  bool ended_ = false;
  Status err_;
  double volume_;
  std::vector<double> volumes_;
  int pauseCalls_ = 0;
  int resumeCalls_ = 0;
  int stopCalls_ = 0;
  std::function<void()> onCheck_;
  std::function<void()> beforeAudible_;
  bool throwOnSetVolume_ = false;
};

/// Makes FakeOutputs and keeps them in creation order; can be told to fail.
class FakeOutputFactory {
 public:
  PlatformAudioTrackFactory factory() {
    return [this](PcmBuffer pcm, bool loop, bool startPaused, int64_t offset, double volume,
                  OutputAlignment alignAt) -> Result<PlatformAudioTrackPtr> {
      std::function<void()> hook;
      {
        std::lock_guard lock(mu_);
        if (failNext_) {
          failNext_ = false;
          return Error{"pulseaudio error: Connection refused"};
        }
        if (volume > 0) hook = std::exchange(beforeAudibleOpen_, nullptr);
      }
      // Runs on the opening thread while the new stream is not yet in the table.
      if (hook) hook();
      std::lock_guard lock(mu_);
      auto output = std::make_shared<FakeOutput>(std::move(pcm), loop, startPaused, offset, volume, alignAt);
      outputs_.push_back(output);
      return PlatformAudioTrackPtr(output);
    };
  }
  /// Runs once, on the opening thread, before the next audible stream is made.
  void beforeNextAudibleOpen(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    beforeAudibleOpen_ = std::move(hook);
  }
  std::vector<std::shared_ptr<FakeOutput>> all() {
    std::lock_guard lock(mu_);
    return outputs_;
  }
  void failNext() {
    std::lock_guard lock(mu_);
    failNext_ = true;
  }
  size_t count() {
    std::lock_guard lock(mu_);
    return outputs_.size();
  }
  std::shared_ptr<FakeOutput> at(size_t index) {
    std::lock_guard lock(mu_);
    return outputs_.at(index);
  }
  std::shared_ptr<FakeOutput> last() {
    std::lock_guard lock(mu_);
    return outputs_.back();
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<FakeOutput>> outputs_;
  bool failNext_ = false;
  std::function<void()> beforeAudibleOpen_;
};

/// Time moves only when the test says so. Sleepers are visible by their deadline, so a
/// test can wait until a fade or watcher sits on the step it expects before moving on.
class FakeClock final : public AudioClock {
 public:
  TimePoint now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  bool sleepUntil(TimePoint deadline, CancelSignal& cancel) override {
    std::unique_lock lock(mu_);
    auto slot = sleepers_.insert(deadline);
    bool cancelled = false;
    while (true) {
      if (cancel.isSet()) {
        cancelled = true;
        break;
      }
      if (now_ >= deadline) break;
      // A cancel signal cannot wake this condition variable, so look again shortly.
      cv_.wait_for(lock, std::chrono::milliseconds(1));
    }
    sleepers_.erase(slot);
    return cancelled;
  }

  /// Wall-clock time moves with the hand-moved steady time, from kUnixStartNs.
  static constexpr int64_t kUnixStartNs = int64_t{1'700'000'000'000} * 1'000'000;
  int64_t unixNowNs() override {
    std::lock_guard lock(mu_);
    return kUnixStartNs + std::chrono::duration_cast<std::chrono::nanoseconds>(now_ - start_).count();
  }
  int64_t unixNowMs() { return unixNowNs() / 1'000'000; }

  TimePoint start() const { return start_; }
  void advanceTo(TimePoint when) {
    {
      std::lock_guard lock(mu_);
      now_ = when;
    }
    cv_.notify_all();
  }
  void advance(std::chrono::milliseconds by) { advanceTo(now() + by); }
  /// Some task sleeps until exactly `deadline` now.
  bool hasSleeper(TimePoint deadline) {
    std::lock_guard lock(mu_);
    return sleepers_.count(deadline) > 0;
  }
  /// Waits until some task sleeps until exactly `deadline`.
  bool waitForSleeper(TimePoint deadline) {
    return waitUntil([&] {
      std::lock_guard lock(mu_);
      return sleepers_.count(deadline) > 0;
    });
  }

 private:
  const TimePoint start_ = TimePoint{} + std::chrono::hours(1);
  std::mutex mu_;
  std::condition_variable cv_;
  TimePoint now_ = start_;
  std::multiset<TimePoint> sleepers_;
};

/// Collects what the manager tells the session manager about finished tracks.
class FinishedTracks {
 public:
  TrackFinishedHandler handler() {
    return [this](const std::string& key, const std::string& type) {
      std::lock_guard lock(mu_);
      seen_.push_back(key + ":" + type);
    };
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> seen_;
};

inline constexpr int64_t kBytesPerSecond = int64_t{kOutputRate} * kFrameBytes;

/// Decodes nothing: every path gets a silent buffer of its registered length.
class FakeDecoder {
 public:
  void add(const std::string& path, int64_t bytes) {
    std::lock_guard lock(mu_);
    lengths_[path] = bytes;
  }
  /// Decoding `path` throws std::bad_alloc, as a decoder out of memory would.
  void addThrowing(const std::string& path) { add(path, -1); }
  PcmLoader loader() {
    return [this](const std::string& path) -> Result<PcmBuffer> {
      std::lock_guard lock(mu_);
      auto it = lengths_.find(path);
      if (it == lengths_.end()) return Error{"open " + path + ": no such file or directory"};
      if (it->second < 0) throw std::bad_alloc();
      return PcmBuffer(PcmData::whole(std::vector<uint8_t>(static_cast<size_t>(it->second), 0)));
    };
  }

 private:
  std::mutex mu_;
  std::map<std::string, int64_t> lengths_;
};

/// A manager wired to the fakes above, with two silent files: "/music/two_seconds.mp3"
/// (2 s) and "/music/half_second.mp3" (0.5 s).
struct FakeAudioRig {
  static constexpr const char* kTwoSeconds = "/music/two_seconds.mp3";
  static constexpr const char* kHalfSecond = "/music/half_second.mp3";

  FakeAudioRig() {
    decoder.add(kTwoSeconds, 2 * kBytesPerSecond);
    decoder.add(kHalfSecond, kBytesPerSecond / 2);
    manager = std::make_unique<AudioManager>(AudioManagerOptions{decoder.loader(), outputs.factory(), clock});
  }

  FakeDecoder decoder;
  FakeOutputFactory outputs;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::unique_ptr<AudioManager> manager;  // last: goes first, while the fakes still exist
};

}  // namespace corvane::testing
