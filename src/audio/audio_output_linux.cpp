#include "audio/audio_output_linux.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "audio/writer_priority.h"
#include "common/log.h"

namespace corvane {

struct LinuxAudioTrack::State {
  std::mutex mu;
  std::condition_variable cond;  // wakes the writer out of a pause
  lib::PulseSimpleStream stream;  // used by the writer alone; empty once freed
  PcmBuffer pcmData;
  bool loop = false;
  int64_t offset = 0;
  double volume = 1;
  bool paused = false;
  bool stopped = false;
  bool ended = false;
  Status err;
  bool finished = false;
  OutputAlignment alignAt;  // a synced start not yet settled
  std::optional<std::chrono::steady_clock::time_point> alignFirstWrite;
  int64_t alignSilenceBytes = 0;  // lead-in written while settling
  int64_t silenceLeft = 0;  // lead-in still to write before the data

  void run();
  void writeUntilDone();
  void setError(Error error);
  void closeStream();

 private:
  struct Chunk {
    int64_t start = 0;
    int64_t end = 0;
    int64_t silence = 0;  // bytes of silence instead of data
    double volume = 1;
  };
  enum class Next { Write, Drain, Finish, Align };
  Next nextChunk(Chunk& chunk);
  void settleAlignment(std::optional<int64_t> latencyUs);
};

void LinuxAudioTrack::State::setError(Error error) {
  std::lock_guard lock(mu);
  if (!err) err = std::move(error);
}

void LinuxAudioTrack::State::closeStream() {
  lib::PulseSimpleStream taken;
  {
    std::lock_guard lock(mu);
    taken = std::move(stream);
  }
  taken.reset();
  std::lock_guard lock(mu);
  finished = true;
}

// Decides under `mu` what the writer does next: wait out a pause, finish on a stop,
// drain at the end of a non-looping track, or take the next chunk.
LinuxAudioTrack::State::Next LinuxAudioTrack::State::nextChunk(Chunk& chunk) {
  std::unique_lock lock(mu);
  cond.wait(lock, [this] { return !paused || stopped; });
  if (stopped) return Next::Finish;
  const auto length = static_cast<int64_t>(pcmData->size());
  // A synced start is settled by the writer between chunks (it asks the stream for
  // its latency first, which must not happen under `mu`).
  if (alignAt && silenceLeft == 0) return Next::Align;
  if (silenceLeft > 0) {
    chunk.silence = std::min(silenceLeft, kPulseChunkBytes);
    silenceLeft -= chunk.silence;
    return Next::Write;
  }
  chunk.silence = 0;
  if (offset >= length) {
    if (!loop) {
      // Set before the drain, so the manager sees the end while the server still plays.
      ended = true;
      return Next::Drain;
    }
    offset = 0;  // the wrap starts a new chunk: the end and the start are never joined
  }
  chunk.start = offset;
  chunk.end = std::min(offset + kPulseChunkBytes, length);
  chunk.volume = volume;
  offset = chunk.end;
  return Next::Write;
}

// Silence is written a chunk at a time until the stream runs (it starts once the server
// holds its target) and while the start is further ahead than two chunks; only then is
// the rest worked out, from the moment a byte written now will be heard (now plus the
// stream's latency). So a slow connection, a busy machine or a sound server still
// waking up are accounted for, and a start that has passed skips the audio missed.
void LinuxAudioTrack::State::settleAlignment(std::optional<int64_t> latencyUs) {
  std::lock_guard lock(mu);
  if (!alignAt) return;
  const auto now = std::chrono::steady_clock::now();
  if (!alignFirstWrite) alignFirstWrite = now;
  // Without the library's figure, the audio written so far is taken to play from the
  // first write on, without delay.
  const auto written = std::chrono::microseconds(alignSilenceBytes * 1'000'000 / (int64_t{kOutputRate} * kFrameBytes));
  const auto heardAt = latencyUs ? now + std::chrono::microseconds(*latencyUs) : std::max(now, *alignFirstWrite + written);
  const int64_t leadUs = std::chrono::duration_cast<std::chrono::microseconds>(*alignAt - heardAt).count();
  constexpr int64_t kChunkUs = kPulseChunkBytes * 1'000'000 / (int64_t{kOutputRate} * kFrameBytes);
  if (alignSilenceBytes < lib::kPlaybackTargetBytes || leadUs > 2 * kChunkUs) {
    silenceLeft = kPulseChunkBytes;
    alignSilenceBytes += kPulseChunkBytes;
    return;
  }
  const AlignedStart plan = alignedStart(static_cast<int64_t>(pcmData->size()), offset, loop, leadUs);
  silenceLeft = plan.silenceBytes;
  offset = plan.offsetBytes;
  alignAt.reset();
}

// The writer thread's entry. Whatever goes wrong in it fails this track alone: the
// error is kept for the manager's watcher (which reports it to the owner) and the
// connection is freed; the process goes on.
void LinuxAudioTrack::State::run() {
  try {
    writeUntilDone();
    return;
  } catch (const std::exception& e) {
    logf("Audio: Output writer failed: {}\n", e.what());
    setError(Error{std::string("audio output failed: ") + e.what()});
  } catch (...) {
    logf("Audio: Output writer failed\n");
    setError(Error{"audio output failed"});
  }
  closeStream();
}

void LinuxAudioTrack::State::writeUntilDone() {
  if (pcmData->empty()) {
    {
      std::lock_guard lock(mu);
      ended = true;
    }
    closeStream();
    return;
  }
  std::vector<uint8_t> scaled;  // reused for every chunk played below full volume
  static const std::vector<uint8_t> kSilence(kPulseChunkBytes, 0);
  Chunk chunk;
  for (;;) {
    Next next = nextChunk(chunk);
    if (next == Next::Finish) break;
    if (next == Next::Align) {
      auto latency = stream.latencyUs();
      settleAlignment(latency ? std::optional<int64_t>(static_cast<int64_t>(*latency)) : std::nullopt);
      continue;
    }
    if (next == Next::Drain) {
      if (auto failure = stream.drain()) setError(std::move(*failure));
      break;
    }
    if (chunk.silence > 0) {
      if (auto failure = stream.write(std::span(kSilence).first(static_cast<size_t>(chunk.silence)))) {
        setError(std::move(*failure));
        break;
      }
      continue;
    }
    std::span<const uint8_t> bytes(pcmData->data() + chunk.start, static_cast<size_t>(chunk.end - chunk.start));
    if (chunk.volume < 0.999) {
      // The shared buffer is never written: scale a copy.
      scaled.assign(bytes.begin(), bytes.end());
      applyVolumePCM16Stereo(scaled, chunk.volume);
      bytes = scaled;
    }
    if (auto failure = stream.write(bytes)) {
      setError(std::move(*failure));
      break;
    }
  }
  closeStream();
}

namespace {

// Below the sound server's own realtime threads (PulseAudio's default is 5), so the
// server always runs first, and above every thread at normal priority.
constexpr int kWriterRealtimePriority = 4;

// Raises the calling writer thread where the system allows it; says once per run
// what came of it.
WriterPriority raiseWriterPriority() {
  WriterPriority priority = WriterPriority::raiseThisThread(kWriterRealtimePriority);
  const RealtimeOutcome& outcome = priority.outcome();
  static std::once_flag said;
  std::call_once(said, [&] {
    if (outcome.raised) {
      logf("Audio: Output writers run at realtime priority {} (SCHED_RR{})\n", outcome.priority,
           outcome.fromRealtimeKit ? ", from RealtimeKit" : "");
    } else {
      logf("Audio: Output writers run at normal priority: realtime scheduling {}\n", outcome.reason);
    }
  });
  return priority;
}

// RealtimeKit's priority is not inherited: libpulse's thread, started by the stream's
// open, is raised on its own. Says once per run when it could not be.
void raiseStreamThreads(WriterPriority& priority) {
  if (Status failure = priority.raiseStreamThreads()) {
    static std::once_flag said;
    std::call_once(said,
                   [&] { logf("Audio: libpulse's output thread runs at normal priority: {}\n", failure->message); });
  }
}

}  // namespace

Result<PlatformAudioTrackPtr> newPlatformAudioTrack(PcmBuffer pcmData, bool loop, bool startPaused,
                                                    int64_t startOffsetBytes, double initialVolume,
                                                    OutputAlignment alignAt) {
  if (auto failure = lib::initializePulseAudio()) return *failure;

  auto state = std::make_shared<LinuxAudioTrack::State>();
  state->pcmData = pcmData ? std::move(pcmData) : std::make_shared<const std::vector<uint8_t>>();
  state->loop = loop;
  state->offset = std::max<int64_t>(startOffsetBytes, 0);
  state->volume = clampAudioVolume(initialVolume);
  state->paused = startPaused;
  state->alignAt = alignAt;
  // The writer runs detached and owns a share of the state: it outlives any handle.
  // It opens the connection itself, after taking realtime priority where it may, so
  // that libpulse's own thread, started by the open, inherits that priority too (or is
  // raised after it, where RealtimeKit granted the priority).
  std::promise<Status> opened;
  auto openResult = opened.get_future();
  try {
    std::thread([state, opened = std::move(opened)]() mutable {
      WriterPriority priority = raiseWriterPriority();
      auto stream = lib::PulseSimpleStream::open();
      if (stream) raiseStreamThreads(priority);
      if (!stream) {
        opened.set_value(stream.error());
        return;
      }
      {
        std::lock_guard lock(state->mu);
        state->stream = std::move(*stream);
      }
      opened.set_value(std::nullopt);
      state->run();
    }).detach();
  } catch (const std::system_error& e) {
    // No thread to spare: no track.
    return Error{std::string("audio output failed: cannot start its writer: ") + e.what()};
  }
  if (Status failure = openResult.get()) return *failure;
  return PlatformAudioTrackPtr(new LinuxAudioTrack(std::move(state)));
}

LinuxAudioTrack::LinuxAudioTrack(std::shared_ptr<State> state) : state_(std::move(state)) {}

LinuxAudioTrack::~LinuxAudioTrack() { Stop(); }

int64_t LinuxAudioTrack::BufferedSize() { return 0; }

Status LinuxAudioTrack::Err() {
  std::lock_guard lock(state_->mu);
  return state_->err;
}

bool LinuxAudioTrack::HasEnded() {
  std::lock_guard lock(state_->mu);
  return state_->ended;
}

bool LinuxAudioTrack::IsPlaying() {
  std::lock_guard lock(state_->mu);
  return !state_->paused && !state_->stopped && !state_->ended && !state_->err;
}

Status LinuxAudioTrack::Pause() {
  std::lock_guard lock(state_->mu);
  state_->paused = true;  // the writer notices before its next chunk
  return std::nullopt;
}

Status LinuxAudioTrack::Resume() {
  {
    std::lock_guard lock(state_->mu);
    state_->paused = false;
  }
  state_->cond.notify_all();
  return std::nullopt;
}

Status LinuxAudioTrack::SetVolume(double volume) {
  std::lock_guard lock(state_->mu);
  state_->volume = clampAudioVolume(volume);
  return std::nullopt;
}

void LinuxAudioTrack::Stop() {
  {
    std::lock_guard lock(state_->mu);
    state_->paused = false;
    state_->stopped = true;
  }
  // Never waits for the writer: a write or drain in progress runs to its end.
  state_->cond.notify_all();
}

bool LinuxAudioTrack::writerFinished() {
  std::lock_guard lock(state_->mu);
  return state_->finished;
}

}  // namespace corvane
