#include "audio/audio_output_linux.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "audio/writer_priority.h"
#include "common/log.h"

namespace corvane {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int64_t kBytesPerSecond = int64_t{kOutputRate} * kFrameBytes;

int64_t bytesForUs(int64_t us) { return us * kBytesPerSecond / 1'000'000 / kFrameBytes * kFrameBytes; }
int64_t usForBytes(int64_t bytes) { return bytes * 1'000'000 / kBytesPerSecond; }

constexpr int64_t kChunkUs = kPulseChunkBytes * 1'000'000 / kBytesPerSecond;

// After a flush the server holds nothing and plays again once it has a chunk: the first
// write after it carries 120 ms at once (the lead a fade keeps), so a writer held up
// right after the restart (a busy machine) does not run it dry.
constexpr int64_t kRefillBytes = int64_t{kOutputRate} * kFrameBytes * 120 / 1000;

// Volume changes close together are a fade: the first one drops what the server holds
// and rewrites it at once; then, until the changes have stopped for a while, the writer
// keeps only a short lead of data in the stream, so each step is heard about that much
// later, as a step, without a flush per step (each flush puts the sound server's main
// thread on the path of every step, and a busy machine then breaks the sound up).
constexpr auto kFadeHold = std::chrono::milliseconds(300);
constexpr int64_t kFadeLeadBytes = int64_t{kOutputRate} * kFrameBytes * 120 / 1000;

// A synced track checks its place this often once it runs (every fifth chunk, 200 ms
// of sound), and skips ahead when it is this far behind: a server that held the new
// stream back for a while (seen for 800 ms on a null sink) would otherwise keep it late.
constexpr int kPlaceCheckChunks = 5;
constexpr int64_t kPlaceToleranceBytes = int64_t{kOutputRate} * kFrameBytes * 40 / 1000;

// Sound that begins in the middle of the data (a seek, a resume, a start at an offset)
// rises over its first 5 ms instead of jumping to the waveform's level: no click.
constexpr size_t kRampFrames = kOutputRate * 5 / 1000;

void rampIn(std::vector<uint8_t>& data) {
  const size_t frames = std::min(data.size() / kFrameBytes, kRampFrames);
  for (size_t f = 0; f < frames; ++f) {
    const double gain = double(f + 1) / double(kRampFrames + 1);
    const StereoFrame frame = readStereoFrame(data, f);
    writeStereoFrame(data, f, static_cast<int16_t>(std::lround(frame.left * gain)),
                     static_cast<int16_t>(std::lround(frame.right * gain)));
  }
}

}  // namespace

struct LinuxAudioTrack::State {
  std::mutex mu;
  std::condition_variable cond;  // wakes the writer: pause, resume, stop, volume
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
  std::optional<SteadyClock::time_point> alignFirstWrite;
  int64_t alignSilenceBytes = 0;  // lead-in written while settling
  int64_t silenceLeft = 0;  // lead-in still to write before the data
  // Dropping what the server holds: only with a library that can flush and say how much
  // it held. Otherwise a pause, stop or volume change is heard after the buffer plays.
  bool canFlush = false;
  bool heldDropped = false;  // this pause has flushed already
  bool volumeChanged = false;  // what the server holds was scaled by an older volume
  int64_t dataSinceFlush = 0;  // data bytes (not lead-in) written since the last flush
  int64_t bytesSinceFlush = 0;  // every byte written since the last flush
  int64_t heldAtEnd = 0;  // bytes still to play after the last write of a finished track
  bool rampNext = false;  // the next data written begins mid-waveform after silence
  bool refillNext = false;  // the next data written follows a flush
  SteadyClock::time_point fadeUntil{};  // volume changes are a fade until then
  std::optional<SteadyClock::time_point> flushedAt;  // the stream restarted from empty
  int64_t writtenSinceFlush = 0;  // data bytes, for the lead kept during a fade
  // A settled synced start's timeline: when the first data is heard, and the data
  // bytes written since (skips included). Gone with the next flush.
  struct Timeline {
    SteadyClock::time_point firstHeardAt;
    int64_t written = 0;
    int chunksSinceCheck = 0;
  };
  std::optional<Timeline> timeline;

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
    bool rampIn = false;
  };
  enum class Next { Write, PlayOut, Finish, Align, DropHeld, Rescale };
  Next nextChunk(Chunk& chunk);
  void settleAlignment(std::optional<int64_t> latencyUs);
  bool dropHeld(bool forPause, std::vector<uint8_t>& scaled);
  std::span<const uint8_t> chunkBytes(const Chunk& chunk, std::vector<uint8_t>& scaled) const;
  int64_t steppedBackOffsetLocked(int64_t droppedBytes) const;
  std::optional<Chunk> refillAfterFlushLocked(int64_t droppedBytes) const;
  bool fellBehind(const Chunk& chunk);
  bool playOut();
  void stepBackLocked(int64_t droppedBytes);
  void countDataWrittenLocked(int64_t bytes);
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
  heldAtEnd = 0;
}

// Decides under `mu` what the writer does next: drop what the server holds when a pause
// or a volume change makes it stale, wait out a pause, finish on a stop, play out the
// end of a non-looping track, or take the next chunk.
LinuxAudioTrack::State::Next LinuxAudioTrack::State::nextChunk(Chunk& chunk) {
  std::unique_lock lock(mu);
  for (;;) {
    if (paused && !stopped && canFlush && !heldDropped) return Next::DropHeld;
    cond.wait(lock, [this] { return !paused || stopped; });
    if (stopped) return Next::Finish;
    heldDropped = false;
    const auto now = SteadyClock::now();
    if (volumeChanged) {
      volumeChanged = false;
      const bool fading = now < fadeUntil;
      fadeUntil = now + kFadeHold;
      // A synced lead-in still being settled holds only silence: nothing to rescale.
      if (canFlush && !alignAt && !fading) return Next::Rescale;
    }
    if (now < fadeUntil && flushedAt && !alignAt && silenceLeft == 0) {
      const int64_t played = bytesForUs(std::chrono::duration_cast<std::chrono::microseconds>(now - *flushedAt).count());
      const int64_t lead = writtenSinceFlush - played;
      if (lead > kFadeLeadBytes) {
        cond.wait_for(lock, std::chrono::microseconds(usForBytes(lead - kFadeLeadBytes) + 1000),
                      [this] { return paused || stopped || volumeChanged; });
        continue;
      }
    }
    break;
  }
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
      // Set before the play-out, so the manager sees the end while the server still
      // plays; it waits for BufferedSize() to fall to 0 before reporting it.
      if (!ended) heldAtEnd = std::max<int64_t>(heldAtEnd, kFrameBytes);
      ended = true;
      return Next::PlayOut;
    }
    offset = 0;  // the wrap starts a new chunk: the end and the start are never joined
  }
  chunk.start = offset;
  chunk.end = std::min(offset + (std::exchange(refillNext, false) ? kRefillBytes : kPulseChunkBytes), length);
  chunk.volume = volume;
  chunk.rampIn = std::exchange(rampNext, false);
  offset = chunk.end;
  return Next::Write;
}

// Silence is written a chunk at a time until the stream runs (it starts once the server
// holds its start amount) and while the start is further ahead than two chunks; only
// then is the rest worked out, from the moment a byte written now will be heard (now
// plus the stream's latency). So a slow connection, a busy machine or a sound server
// still waking up are accounted for, and a start that has passed skips the audio missed.
void LinuxAudioTrack::State::settleAlignment(std::optional<int64_t> latencyUs) {
  std::lock_guard lock(mu);
  if (!alignAt) return;
  const auto now = SteadyClock::now();
  if (!alignFirstWrite) alignFirstWrite = now;
  // Without the library's figure, the audio written so far is taken to play from the
  // first write on, without delay.
  const auto written = std::chrono::microseconds(usForBytes(alignSilenceBytes));
  const auto heardAt = latencyUs ? now + std::chrono::microseconds(*latencyUs) : std::max(now, *alignFirstWrite + written);
  const int64_t leadUs = std::chrono::duration_cast<std::chrono::microseconds>(*alignAt - heardAt).count();
  if (alignSilenceBytes < lib::kPlaybackStartBytes || leadUs > 2 * kChunkUs) {
    silenceLeft = kPulseChunkBytes;
    alignSilenceBytes += kPulseChunkBytes;
    return;
  }
  const AlignedStart plan = alignedStart(static_cast<int64_t>(pcmData->size()), offset, loop, leadUs);
  // A start that skips into audio still decoding would wait for it after the plan was
  // made and be late by that wait: the stream is kept going with silence until the
  // decode is past the planned place, and the plan is made again then.
  const auto planned = static_cast<size_t>(plan.offsetBytes + kPulseChunkBytes);
  if (plan.silenceBytes == 0 && pcmData->decodedBytes() < planned && !pcmData->finished()) {
    silenceLeft = kPulseChunkBytes;
    alignSilenceBytes += kPulseChunkBytes;
    return;
  }
  silenceLeft = plan.silenceBytes;
  offset = plan.offsetBytes;
  rampNext = offset > 0;
  alignAt.reset();
  timeline = Timeline{heardAt + std::chrono::microseconds(usForBytes(plan.silenceBytes))};
}

// What the server held has been dropped: the next data written is the first not heard,
// so the track continues exactly where it fell silent. Only data is stepped back over
// (it was written last); a lead-in still held is simply gone.
void LinuxAudioTrack::State::stepBackLocked(int64_t droppedBytes) {
  timeline.reset();  // the manager places what follows a flush itself
  const auto length = static_cast<int64_t>(pcmData->size() / kFrameBytes * kFrameBytes);
  offset = steppedBackOffsetLocked(droppedBytes);
  dataSinceFlush = 0;
  bytesSinceFlush = 0;
  refillNext = true;
  flushedAt = SteadyClock::now();
  writtenSinceFlush = 0;
  if (ended && offset < length) {
    ended = false;
    heldAtEnd = 0;
  }
}

// Data bytes the stream has taken: on the synced timeline, and since the last flush.
void LinuxAudioTrack::State::countDataWrittenLocked(int64_t bytes) {
  if (timeline) timeline->written += bytes;
  dataSinceFlush += bytes;
  bytesSinceFlush += bytes;
  writtenSinceFlush += bytes;
}

// Where the track stands once `droppedBytes` that the server held are dropped.
int64_t LinuxAudioTrack::State::steppedBackOffsetLocked(int64_t droppedBytes) const {
  const auto length = static_cast<int64_t>(pcmData->size() / kFrameBytes * kFrameBytes);
  if (length <= 0) return offset;
  const int64_t dropped = std::min(droppedBytes, dataSinceFlush);
  if (loop) return ((offset - dropped) % length + length) % length;
  return std::max<int64_t>(std::min(offset, length) - dropped, 0);
}

// The refill that follows a flush for a new volume, worked out before the flush so that
// it can be written right after it: until it arrives the server has nothing to play,
// and a sound server that plays in short cycles (PipeWire) plays a cycle of silence if
// it comes late. Nothing when what follows is not plain data already decoded (a lead-in,
// the end of the track); the writer then refills after the flush as usual.
std::optional<LinuxAudioTrack::State::Chunk> LinuxAudioTrack::State::refillAfterFlushLocked(
    int64_t droppedBytes) const {
  if (silenceLeft > 0 || alignAt) return std::nullopt;
  const int64_t from = steppedBackOffsetLocked(droppedBytes);
  const int64_t end = std::min({from + kRefillBytes, static_cast<int64_t>(pcmData->size()),
                                static_cast<int64_t>(pcmData->decodedBytes())});
  if (end <= from) return std::nullopt;
  return Chunk{.start = from, .end = end, .silence = 0, .volume = volume, .rampIn = rampNext};
}

// The bytes written for a chunk of data: the shared buffer itself at full volume, else a
// copy in `scaled` (the shared buffer is never written).
std::span<const uint8_t> LinuxAudioTrack::State::chunkBytes(const Chunk& chunk, std::vector<uint8_t>& scaled) const {
  std::span<const uint8_t> bytes(pcmData->data() + chunk.start, static_cast<size_t>(chunk.end - chunk.start));
  if (chunk.volume < 0.999 || chunk.rampIn) {
    scaled.assign(bytes.begin(), bytes.end());
    applyVolumePCM16Stereo(scaled, chunk.volume);
    if (chunk.rampIn) rampIn(scaled);
    bytes = scaled;
  }
  return bytes;
}

// Asks the stream how much it holds, drops it and steps the track back by as much. For
// a pause (`forPause`) a lead-in of a synced start goes with it (the manager restarts
// the track's clock at the resume); for a new volume the data is rewritten at once, and
// a lead-in still held is left alone so the synced start keeps its place. Returns false
// when the stream failed.
bool LinuxAudioTrack::State::dropHeld(bool forPause, std::vector<uint8_t>& scaled) {
  {
    std::lock_guard lock(mu);
    if (bytesSinceFlush == 0) {
      // Nothing written since the last flush: nothing to drop, and the stream starts
      // from empty with the next write.
      heldDropped = forPause;
      flushedAt = SteadyClock::now();
      writtenSinceFlush = 0;
      return true;
    }
  }
  const auto latency = stream.latencyUs();
  if (!latency) {
    std::lock_guard lock(mu);
    heldDropped = true;  // no figure: the buffer plays out instead
    return true;
  }
  const int64_t held = bytesForUs(static_cast<int64_t>(*latency));
  std::optional<Chunk> refill;
  {
    std::lock_guard lock(mu);
    if (!forPause && held > dataSinceFlush) return true;
    if (!forPause) refill = refillAfterFlushLocked(held);
  }
  // Only this thread moves the track's place, so the refill still follows the flush.
  const std::span<const uint8_t> refillBytes = refill ? chunkBytes(*refill, scaled) : std::span<const uint8_t>();
  if (auto failure = stream.flush()) {
    setError(std::move(*failure));
    return false;
  }
  if (refill) {
    if (auto failure = stream.write(refillBytes)) {
      setError(std::move(*failure));
      return false;
    }
  }
  std::lock_guard lock(mu);
  stepBackLocked(held);
  if (refill) {
    offset = refill->end;
    refillNext = false;
    if (refill->rampIn) rampNext = false;
    countDataWrittenLocked(refill->end - refill->start);
  }
  if (forPause) {
    heldDropped = true;
    silenceLeft = 0;
    alignAt.reset();
    rampNext = true;
  }
  return true;
}

// A settled synced start, every few chunks: when the data about to be written will be
// heard later than its place on the start's timeline (the server held the stream back,
// or the machine held up the writer), the track skips ahead to its place; the chunk is
// then made again from there. True when it skipped.
bool LinuxAudioTrack::State::fellBehind(const Chunk& chunk) {
  {
    std::lock_guard lock(mu);
    if (!timeline || ++timeline->chunksSinceCheck < kPlaceCheckChunks) return false;
    timeline->chunksSinceCheck = 0;
  }
  const auto latency = stream.latencyUs();
  if (!latency) return false;
  const auto heardAt = SteadyClock::now() + std::chrono::microseconds(static_cast<int64_t>(*latency));
  std::lock_guard lock(mu);
  if (!timeline || offset != chunk.end) return false;  // flushed or moved meanwhile
  const int64_t due =
      bytesForUs(std::chrono::duration_cast<std::chrono::microseconds>(heardAt - timeline->firstHeardAt).count());
  const int64_t behind = due - timeline->written;
  if (behind <= kPlaceToleranceBytes) return false;
  const auto length = static_cast<int64_t>(pcmData->size() / kFrameBytes * kFrameBytes);
  if (length <= 0) return false;
  timeline->written += behind;
  offset = loop ? (chunk.start + behind) % length : std::min(chunk.start + behind, length);
  rampNext = true;
  return true;
}

// The end of a non-looping track is written: wait, awake to pause, stop and volume,
// while the server plays what it holds, then drain the last 150 ms. Without a
// latency figure, drain at once (it blocks until the end has played). Returns false when
// the stream failed or the track is done.
bool LinuxAudioTrack::State::playOut() {
  // PipeWire plays only whole periods (up to about 46 ms) until a drain is asked for:
  // with less than one held, the end of the track would wait in silence for the drain.
  // The drain starts while the server still holds a few periods, so the end follows
  // without a hole; a pause or stop in those last 150 ms waits for it.
  constexpr int64_t kDrainFromUs = 150'000;
  for (;;) {
    const auto latency = stream.latencyUs();
    const int64_t heldUs = latency ? static_cast<int64_t>(*latency) : 0;
    {
      std::unique_lock lock(mu);
      heldAtEnd = std::max<int64_t>(bytesForUs(heldUs), heldUs > 0 ? kFrameBytes : 0);
      if (heldUs > kDrainFromUs) {
        cond.wait_for(lock, std::chrono::microseconds(std::min(heldUs - kDrainFromUs + kChunkUs / 4, kChunkUs)),
                      [this] { return paused || stopped || volumeChanged; });
        if (stopped) return false;
        if (paused || volumeChanged) return true;  // the main loop drops and steps back
        continue;
      }
    }
    break;
  }
  auto failure = stream.drain();
  if (failure) setError(std::move(*failure));
  std::lock_guard lock(mu);
  heldAtEnd = 0;
  return false;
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
  {
    std::lock_guard lock(mu);
    canFlush = lib::PulseSimpleStream::canFlush();
  }
  std::vector<uint8_t> scaled;  // reused for every chunk played below full volume
  static const std::vector<uint8_t> kSilence(kPulseChunkBytes, 0);
  Chunk chunk;
  for (;;) {
    Next next = nextChunk(chunk);
    if (next == Next::Finish) break;
    if (next == Next::DropHeld || next == Next::Rescale) {
      if (!dropHeld(next == Next::DropHeld, scaled)) break;
      continue;
    }
    if (next == Next::Align) {
      auto latency = stream.latencyUs();
      settleAlignment(latency ? std::optional<int64_t>(static_cast<int64_t>(*latency)) : std::nullopt);
      continue;
    }
    if (next == Next::PlayOut) {
      if (!playOut()) break;
      continue;
    }
    if (chunk.silence > 0) {
      if (auto failure = stream.write(std::span(kSilence).first(static_cast<size_t>(chunk.silence)))) {
        setError(std::move(*failure));
        break;
      }
      std::lock_guard lock(mu);
      bytesSinceFlush += chunk.silence;
      continue;
    }
    if (fellBehind(chunk)) continue;
    // The file may still be decoding: wait for this chunk's bytes (a position past the
    // decoded part waits, it never plays what is not there yet).
    auto decoded = pcmData->waitDecoded(static_cast<size_t>(chunk.end));
    if (!decoded) {
      setError(decoded.error());
      break;
    }
    if (static_cast<int64_t>(*decoded) <= chunk.start) continue;  // the audio ended sooner than announced
    chunk.end = static_cast<int64_t>(*decoded);
    if (auto failure = stream.write(chunkBytes(chunk, scaled))) {
      setError(std::move(*failure));
      break;
    }
    std::lock_guard lock(mu);
    countDataWrittenLocked(chunk.end - chunk.start);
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
  state->pcmData = pcmData ? std::move(pcmData) : PcmData::whole({});
  state->loop = loop;
  state->offset = std::max<int64_t>(startOffsetBytes, 0);
  state->rampNext = state->offset > 0;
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

int64_t LinuxAudioTrack::BufferedSize() {
  std::lock_guard lock(state_->mu);
  return state_->heldAtEnd;
}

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
  // The end of the data is written, but the server still plays what it holds.
  return !state_->paused && !state_->stopped && !state_->err && (!state_->ended || state_->heldAtEnd > 0);
}

Status LinuxAudioTrack::Pause() {
  std::lock_guard lock(state_->mu);
  state_->paused = true;
  state_->timeline.reset();  // the manager places the resume itself
  state_->cond.notify_all();  // a writer playing out the end wakes; one writing notices after its chunk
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
  {
    std::lock_guard lock(state_->mu);
    const double next = clampAudioVolume(volume);
    // What the server holds was scaled by the old volume: the writer drops and rewrites
    // it, so each change (each step of a fade) is heard as it is made.
    if (next != state_->volume) state_->volumeChanged = true;
    state_->volume = next;
  }
  state_->cond.notify_all();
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
