// The output's writer against the recording stand-in of libpulse-simple: exact chunk
// sequences, loop wraps, scaled copies, pause/stop and the failure paths. Each case runs
// in a child process that loads the stand-in (see fake_pulse_run.h).
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "audio/audio_output_linux.h"
#include "audio/pcm.h"
#include "audio/pcm_decoder.h"
#include "common/unique_fd.h"
#include "fake_pulse/fake_pulse_run.h"
#include "lib/pulse/pulse_simple.h"
#include "temp_dir.h"
#include "wait.h"

namespace corvane {
namespace {

using testing::fakePulseBytesWritten;
using testing::fakePulseCalls;
using testing::fakePulseFolder;
using testing::FakePulseRun;
using testing::runFakePulseChild;
using testing::waitUntil;

constexpr const char* kChildDone = "fake-pulse scenario finished";

// Distinct non-zero samples, so a wrong offset, a join or a lost chunk shows in the bytes.
std::vector<uint8_t> patternPcm(size_t bytes) {
  std::vector<uint8_t> data(bytes);
  for (size_t i = 0; i + 1 < bytes; i += 2) {
    auto sample = static_cast<int16_t>(static_cast<int>((i / 2) * 7919 % 60001) - 30000);
    writeBinaryValue(std::span(data).subspan(i, 2), sample);
  }
  return data;
}

PcmBuffer shared(std::vector<uint8_t> data) { return PcmData::whole(std::move(data)); }

std::string asText(const std::vector<uint8_t>& data) { return {data.begin(), data.end()}; }

// Sound that begins mid-data rises over its first 5 ms (220 frames): `actual` is
// `expected` from there on, and no louder before.
constexpr size_t kRampBytes = 220 * kFrameBytes;
::testing::AssertionResult risesInto(const std::string& actual, const std::string& expected) {
  if (actual.size() != expected.size()) {
    return ::testing::AssertionFailure() << actual.size() << " bytes instead of " << expected.size();
  }
  const size_t ramp = std::min(kRampBytes, actual.size());
  if (actual.compare(ramp, std::string::npos, expected, ramp, std::string::npos) != 0) {
    return ::testing::AssertionFailure() << "the data differs after the first 5 ms";
  }
  for (size_t i = 0; i + 1 < ramp; i += 2) {
    auto sample = [](const std::string& text, size_t at) {
      return std::abs(int(int16_t(uint16_t(uint8_t(text[at]) | (uint8_t(text[at + 1]) << 8)))));
    };
    if (sample(actual, i) > sample(expected, i)) return ::testing::AssertionFailure() << "louder at byte " << i;
  }
  return ::testing::AssertionSuccess();
}

std::vector<uint8_t> scaled(std::vector<uint8_t> data, double volume) {
  applyVolumePCM16Stereo(data, volume);
  return data;
}

std::shared_ptr<LinuxAudioTrack> asLinux(const PlatformAudioTrackPtr& track) {
  return std::dynamic_pointer_cast<LinuxAudioTrack>(track);
}

PlatformAudioTrackPtr mustCreate(PcmBuffer pcm, bool loop, bool startPaused, int64_t offset, double volume) {
  auto track = newPlatformAudioTrack(std::move(pcm), loop, startPaused, offset, volume);
  EXPECT_TRUE(track.ok()) << (track.ok() ? "" : track.error().message);
  return track.ok() ? *track : nullptr;
}

bool finishes(const PlatformAudioTrackPtr& track) {
  return waitUntil([&] { return asLinux(track)->writerFinished(); }, std::chrono::seconds(20));
}

const std::string kWholeChunk = "write " + std::to_string(kPulseChunkBytes);

// The stand-in's log of writing bytes [from, to) of a track: whole chunks, then the rest.
std::vector<std::string> writes(int64_t from, int64_t to) {
  std::vector<std::string> calls;
  for (int64_t at = from; at < to; at += kPulseChunkBytes) {
    calls.push_back("write " + std::to_string(std::min(kPulseChunkBytes, to - at)));
  }
  return calls;
}

std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

size_t countOf(const std::vector<std::string>& calls, const std::string& call) {
  size_t n = 0;
  for (const auto& line : calls) n += line == call;
  return n;
}

size_t countCalls(const std::string& call) {
  size_t n = 0;
  for (const auto& line : fakePulseCalls()) n += line == call;
  return n;
}

// A decode in progress over `data`: its room holds junk until a stretch is published,
// so a writer that read ahead of the decode would write the junk.
std::shared_ptr<PcmData> decodingOf(const std::vector<uint8_t>& data) {
  auto pcm = PcmData::pending(data.size(), data.size());
  std::fill(pcm->writable(), pcm->writable() + data.size(), uint8_t{0xA5});
  return pcm;
}

void decodeUpTo(PcmData& pcm, const std::vector<uint8_t>& data, size_t from, size_t to) {
  std::copy(data.begin() + static_cast<ptrdiff_t>(from), data.begin() + static_cast<ptrdiff_t>(to),
            pcm.writable() + from);
  pcm.publish(to);
}

// The silence written ahead of a recording's data, in the whole chunks it is written in.
size_t leadInBytes(const std::string& pcm) {
  size_t silent = 0;
  while (silent < pcm.size() && pcm[silent] == '\0') ++silent;
  return silent - silent % kPulseChunkBytes;
}

// ---- scenarios run inside the child process ----

const std::map<std::string, std::function<void()>>& childScenarios() {
  static const std::map<std::string, std::function<void()>> scenarios = {
      {"play_to_end",
       [] {
         auto track = mustCreate(shared(patternPcm(40000)), false, false, 0, 1);
         ASSERT_TRUE(track);
         ASSERT_TRUE(finishes(track));
         EXPECT_TRUE(track->HasEnded());
         EXPECT_FALSE(track->IsPlaying());
         EXPECT_FALSE(track->Err());
         EXPECT_EQ(track->BufferedSize(), 0);
       }},
      {"start_offset",
       [] {
         auto track = mustCreate(shared(patternPcm(40000)), false, false, 20000, 1);
         ASSERT_TRUE(track);
         ASSERT_TRUE(finishes(track));
       }},
      {"loop",
       [] {
         auto track = mustCreate(shared(patternPcm(40000)), true, false, 36000, 1);
         ASSERT_TRUE(track);
         ASSERT_TRUE(waitUntil([] { return fakePulseBytesWritten() >= 100000; }));
         EXPECT_TRUE(track->IsPlaying());
         EXPECT_FALSE(track->HasEnded());
         track->Stop();
         ASSERT_TRUE(finishes(track));
         EXPECT_FALSE(track->HasEnded());
       }},
      {"volume_half",
       [] {
         auto data = patternPcm(40000);
         auto pcm = shared(data);
         auto track = mustCreate(pcm, false, false, 0, 0.5);
         ASSERT_TRUE(track);
         ASSERT_TRUE(finishes(track));
         EXPECT_EQ(*pcm, data) << "the shared buffer must never be scaled in place";
       }},
      {"volume_set_above_one",
       [] {
         auto track = mustCreate(shared(patternPcm(40000)), false, true, 0, 0.2);
         ASSERT_TRUE(track);
         EXPECT_FALSE(track->SetVolume(1.5));
         EXPECT_FALSE(track->Resume());
         ASSERT_TRUE(finishes(track));
       }},
      {"volume_set_below_zero",
       [] {
         auto track = mustCreate(shared(patternPcm(40000)), false, true, 0, 1);
         ASSERT_TRUE(track);
         EXPECT_FALSE(track->SetVolume(-1));
         EXPECT_FALSE(track->Resume());
         ASSERT_TRUE(finishes(track));
       }},
      {"paused_start",
       [] {
         auto track = mustCreate(shared(patternPcm(40000)), false, true, 0, 1);
         ASSERT_TRUE(track);
         EXPECT_FALSE(track->IsPlaying());
         // Nothing may be written while paused; give a wrong writer ample time to show itself.
         std::this_thread::sleep_for(std::chrono::milliseconds(300));
         EXPECT_EQ(fakePulseBytesWritten(), 0u);
         EXPECT_EQ(countCalls("new server=default app=Corvane dir=1 dev=default stream=Corvane Audio format=3 "
                              "rate=44100 channels=2 map=default attr=set"),
                   1u);
         EXPECT_FALSE(track->Resume());
         ASSERT_TRUE(finishes(track));
       }},
      {"pause_mid_write",
       [] {
         auto track = mustCreate(shared(patternPcm(5 * kPulseChunkBytes)), false, false, 0, 1);
         ASSERT_TRUE(track);
         ASSERT_TRUE(waitUntil([] { return countCalls(kWholeChunk) >= 1; }));
         EXPECT_FALSE(track->Pause());
         EXPECT_FALSE(track->IsPlaying());
         // The chunk being written reaches the stand-in; then the writer waits.
         size_t settled = 0;
         ASSERT_TRUE(waitUntil([&] {
           size_t before = fakePulseBytesWritten();
           std::this_thread::sleep_for(std::chrono::milliseconds(700));
           settled = fakePulseBytesWritten();
           return settled == before;
         }));
         EXPECT_LE(settled, 2u * kPulseChunkBytes);
         EXPECT_FALSE(track->HasEnded());
         EXPECT_FALSE(track->Resume());
         EXPECT_TRUE(track->IsPlaying() || track->HasEnded());
         ASSERT_TRUE(finishes(track));
       }},
      {"volume_change_mid_write",
       [] {
         auto track = mustCreate(shared(patternPcm(5 * kPulseChunkBytes)), false, false, 0, 1);
         ASSERT_TRUE(track);
         ASSERT_TRUE(waitUntil([] { return countCalls(kWholeChunk) >= 1; }));
         EXPECT_FALSE(track->SetVolume(0.5));
         ASSERT_TRUE(finishes(track));
       }},
      {"aligned_ahead",
       [] {
         // Heard 2 s from now: silence first, then the whole data from the offset.
         auto at = std::chrono::steady_clock::now() + std::chrono::seconds(2);
         auto track = newPlatformAudioTrack(shared(patternPcm(40000)), false, false, 8000, 1, at);
         ASSERT_TRUE(track.ok());
         ASSERT_TRUE(finishes(*track));
       }},
      {"aligned_behind",
       [] {
         // Due 500 ms ago: no silence, and the first 500 ms after the offset are skipped.
         auto at = std::chrono::steady_clock::now() - std::chrono::milliseconds(500);
         auto track = newPlatformAudioTrack(shared(patternPcm(4 * 44100 * 4)), false, false, 8000, 1, at);
         ASSERT_TRUE(track.ok());
         ASSERT_TRUE(finishes(*track));
       }},
      {"aligned_behind_decoding",
       [] {
         // Due 500 ms ago, into audio whose decode gets there only 300 ms later.
         const auto data = patternPcm(4 * 44100 * 4);
         auto pcm = decodingOf(data);
         decodeUpTo(*pcm, data, 0, 8000);
         auto at = std::chrono::steady_clock::now() - std::chrono::milliseconds(500);
         auto track = newPlatformAudioTrack(pcm, false, false, 8000, 1, at);
         ASSERT_TRUE(track.ok());
         std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a slow decode
         decodeUpTo(*pcm, data, 8000, data.size());
         pcm->finish(data.size());
         ASSERT_TRUE(finishes(*track));
       }},
      {"aligned_then_held",
       [] {
         // Due now; the server holds the stream back 500 ms after its first writes.
         auto track = newPlatformAudioTrack(shared(patternPcm(4 * 44100 * 4)), false, false, 0, 1,
                                            std::chrono::steady_clock::now());
         ASSERT_TRUE(track.ok());
         ASSERT_TRUE(finishes(*track));
       }},
      {"stop_paused",
       [] {
         auto track = mustCreate(shared(patternPcm(40000)), false, true, 0, 1);
         ASSERT_TRUE(track);
         track->Stop();
         ASSERT_TRUE(finishes(track));
         EXPECT_FALSE(track->IsPlaying());
         EXPECT_FALSE(track->HasEnded());
         // Later calls on the finished track are harmless.
         EXPECT_FALSE(track->Resume());
         EXPECT_FALSE(track->SetVolume(0.5));
         EXPECT_FALSE(track->IsPlaying());
       }},
      {"decoding_while_playing",
       [] {
         // Three chunks decoded: they play, and the writer waits for the rest.
         const auto data = patternPcm(40000);
         auto pcm = decodingOf(data);
         decodeUpTo(*pcm, data, 0, 3 * kPulseChunkBytes);
         auto track = mustCreate(pcm, false, false, 0, 1);
         ASSERT_TRUE(track);
         ASSERT_TRUE(waitUntil([] { return fakePulseBytesWritten() >= 3 * kPulseChunkBytes; }));
         EXPECT_TRUE(track->IsPlaying());
         EXPECT_FALSE(track->HasEnded());
         decodeUpTo(*pcm, data, 3 * kPulseChunkBytes, 30000);
         decodeUpTo(*pcm, data, 30000, 40000);
         pcm->finish(40000);
         ASSERT_TRUE(finishes(track));
         EXPECT_FALSE(track->Err());
       }},
      {"seek_past_the_decoded_part",
       [] {
         // The start lies beyond what is decoded: nothing is written until it is.
         const auto data = patternPcm(40000);
         auto pcm = decodingOf(data);
         decodeUpTo(*pcm, data, 0, 8000);
         auto track = mustCreate(pcm, false, false, 20000, 1);
         ASSERT_TRUE(track);
         decodeUpTo(*pcm, data, 8000, 40000);
         pcm->finish(40000);
         ASSERT_TRUE(finishes(track));
       }},
      {"decode_ends_short",
       [] {
         // The stream held less than its frame headers said: the track ends there.
         const auto data = patternPcm(40000);
         auto pcm = decodingOf(data);
         decodeUpTo(*pcm, data, 0, kPulseChunkBytes);
         auto track = mustCreate(pcm, false, false, 0, 1);
         ASSERT_TRUE(track);
         decodeUpTo(*pcm, data, kPulseChunkBytes, kPulseChunkBytes + 2000);
         pcm->finish(kPulseChunkBytes + 2000);
         ASSERT_TRUE(finishes(track));
         EXPECT_TRUE(track->HasEnded());
         EXPECT_FALSE(track->Err());
       }},
      {"decode_fails_midway",
       [] {
         const auto data = patternPcm(40000);
         auto pcm = decodingOf(data);
         decodeUpTo(*pcm, data, 0, 2 * kPulseChunkBytes);
         auto track = mustCreate(pcm, false, false, 0, 1);
         ASSERT_TRUE(track);
         ASSERT_TRUE(waitUntil([] { return fakePulseBytesWritten() >= 2 * kPulseChunkBytes; }));
         pcm->fail(Error{"decode song.mp3: the stream broke off"});
         ASSERT_TRUE(finishes(track));
         ASSERT_TRUE(track->Err());
         EXPECT_EQ(track->Err()->message, "decode song.mp3: the stream broke off");
         EXPECT_FALSE(track->HasEnded());
       }},
      {"uncached_file",
       [] {
         // A file nobody loaded yet, played from an offset (0: from its start).
         auto pcm = loadPCMData(std::getenv("AUDIO_FILE"));
         ASSERT_TRUE(pcm.ok()) << pcm.error().message;
         const int64_t offset = std::atoll(std::getenv("START_OFFSET"));
         auto track = mustCreate(*pcm, false, false, offset, 1);
         ASSERT_TRUE(track);
         ASSERT_TRUE(waitUntil([&] { return asLinux(track)->writerFinished(); }, std::chrono::seconds(120)));
         EXPECT_FALSE(track->Err());
         EXPECT_TRUE(track->HasEnded());
       }},
      {"empty",
       [] {
         auto track = mustCreate(shared({}), false, false, 0, 1);
         ASSERT_TRUE(track);
         ASSERT_TRUE(finishes(track));
         EXPECT_TRUE(track->HasEnded());
         EXPECT_FALSE(track->IsPlaying());
         EXPECT_FALSE(track->Err());
       }},
      {"write_fails",
       [] {
         auto track = mustCreate(shared(patternPcm(40000)), false, false, 0, 1);
         ASSERT_TRUE(track);
         ASSERT_TRUE(finishes(track));
         ASSERT_TRUE(track->Err());
         EXPECT_EQ(track->Err()->message, "pulseaudio error: stand-in failure 7");
         EXPECT_FALSE(track->IsPlaying());
         EXPECT_FALSE(track->HasEnded());
       }},
      {"drain_fails",
       [] {
         auto track = mustCreate(shared(patternPcm(4000)), false, false, 0, 1);
         ASSERT_TRUE(track);
         ASSERT_TRUE(finishes(track));
         EXPECT_TRUE(track->HasEnded());
         ASSERT_TRUE(track->Err());
         EXPECT_EQ(track->Err()->message, "pulseaudio error: stand-in failure 9");
       }},
      {"dropped_while_draining",
       [] {
         auto track = mustCreate(shared(patternPcm(4000)), false, false, 0, 1);
         ASSERT_TRUE(track);
         ASSERT_TRUE(waitUntil([&] { return track->HasEnded(); }));
         track->Stop();  // must not wait for the drain
         EXPECT_EQ(countCalls("drain done"), 0u);
         track.reset();  // the writer keeps its own share of the state
         ASSERT_TRUE(waitUntil([] { return countCalls("free") == 1; }, std::chrono::seconds(20)));
       }},
      {"connection_fails",
       [] {
         for (int attempt = 0; attempt < 2; ++attempt) {
           auto track = newPlatformAudioTrack(shared(patternPcm(400)), false, false, 0, 1);
           ASSERT_FALSE(track.ok());
           EXPECT_EQ(track.error().message, std::getenv("EXPECTED_ERROR"));
         }
       }},
      {"library_fails",
       [] {
         auto first = newPlatformAudioTrack(shared(patternPcm(400)), false, false, 0, 1);
         ASSERT_FALSE(first.ok());
         std::string message = first.error().message;
         EXPECT_NE(message.find(std::getenv("EXPECTED_ERROR")), std::string::npos) << message;
         EXPECT_EQ(message.find("pulseaudio error"), std::string::npos) << message;
         // The failure is remembered: every later creation fails with the same text.
         for (int attempt = 0; attempt < 3; ++attempt) {
           auto again = newPlatformAudioTrack(shared(patternPcm(400)), false, false, 0, 1);
           ASSERT_FALSE(again.ok());
           EXPECT_EQ(again.error().message, message);
         }
         std::printf("library error: %s\n", message.c_str());
       }},
  };
  return scenarios;
}

TEST(DISABLED_FakePulseChild, Run) {
  auto scenario = childScenarios().find(testing::fakePulseScenario());
  ASSERT_NE(scenario, childScenarios().end()) << "unknown scenario " << testing::fakePulseScenario();
  scenario->second();
  if (!::testing::Test::HasFailure()) std::printf("%s\n", kChildDone);
}

// ---- the parent side: run a scenario, then read what the stand-in recorded ----

const std::string kNewCall =
    "new server=default app=Corvane dir=1 dev=default stream=Corvane Audio format=3 rate=44100 channels=2 "
    "map=default attr=set";

FakePulseRun runScenario(const std::string& scenario, const std::string& variant = "full",
                         std::map<std::string, std::string> env = {}) {
  const std::string folder = fakePulseFolder(variant);
  EXPECT_TRUE(std::filesystem::exists(folder + "/libpulse-simple.so.0"))
      << "the PulseAudio stand-ins are not built (target fake_pulse, tests/support/fake_pulse)";
  FakePulseRun run = runFakePulseChild(scenario, folder, std::move(env));
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find(kChildDone), std::string::npos) << run.output;
  return run;
}

using Calls = std::vector<std::string>;

TEST(AudioOutputFakePulse, PlaysWholeChunksThenDrainsAndFrees) {
  auto run = runScenario("play_to_end");
  EXPECT_EQ(run.calls, joined({{kNewCall}, writes(0, 40000), {"drain", "free"}}));
  EXPECT_EQ(run.pcm, asText(patternPcm(40000)));
}

TEST(AudioOutputFakePulse, StartsAtTheGivenOffset) {
  auto run = runScenario("start_offset");
  EXPECT_EQ(run.calls, joined({{kNewCall}, writes(20000, 40000), {"drain", "free"}}));
  EXPECT_TRUE(risesInto(run.pcm, asText(patternPcm(40000)).substr(20000)));
}

TEST(AudioOutputFakePulse, AlignedStartPadsWithSilenceOrSkipsWhatWasMissed) {
  // Ahead: silence (whole frames, at most the 2 s asked for), then the data from its
  // offset, all of it. Without pa_simple_get_latency the output counts no delay of its own.
  auto ahead = runScenario("aligned_ahead");
  const std::string data = asText(patternPcm(40000)).substr(8000);
  ASSERT_GE(ahead.pcm.size(), data.size());
  const size_t silence = ahead.pcm.size() - data.size();
  EXPECT_EQ(silence % kFrameBytes, 0u);
  EXPECT_GT(silence, 0u);
  EXPECT_LE(silence, size_t{2000} * 44100 * 4 / 1000);
  EXPECT_TRUE(ahead.pcm.substr(0, silence) == std::string(silence, '\0'));
  EXPECT_TRUE(risesInto(ahead.pcm.substr(silence), data)) << "the data follows the silence whole";
  EXPECT_EQ(ahead.calls.front(), kNewCall);

  // Behind: the stream is started with silence (what the server waits for before it
  // plays, in whole chunks), then the data from the offset plus at least the 500 ms missed.
  auto behind = runScenario("aligned_behind");
  const std::string whole = asText(patternPcm(4 * 44100 * 4));
  const size_t lead = (lib::kPlaybackStartBytes + kPulseChunkBytes - 1) / kPulseChunkBytes * kPulseChunkBytes;
  ASSERT_GT(behind.pcm.size(), lead);
  EXPECT_TRUE(behind.pcm.substr(0, lead) == std::string(lead, '\0'));
  const std::string played = behind.pcm.substr(lead);
  ASSERT_LT(played.size(), whole.size() - 8000);
  const size_t skipped = whole.size() - 8000 - played.size();
  EXPECT_EQ(skipped % kFrameBytes, 0u);
  EXPECT_GE(skipped, size_t{500} * 44100 * 4 / 1000);
  EXPECT_TRUE(risesInto(played, whole.substr(8000 + skipped))) << "the data after the skip, whole";

  // Behind, into audio still decoding: silence until the decode is there, then the
  // data from where the start is by then (at least 800 ms in), not from where it was
  // when the stream opened (500 ms in, heard 300 ms late).
  // The stand-in takes each write in real time, as a server's full buffer does.
  auto decoding = runScenario("aligned_behind_decoding", "full", {{"FAKE_PULSE_WRITE_SLEEP_MS", "40"}});
  const size_t silent = leadInBytes(decoding.pcm);
  ASSERT_GT(decoding.pcm.size(), silent);
  const std::string heard = decoding.pcm.substr(silent);
  ASSERT_LT(heard.size(), whole.size() - 8000);
  const size_t skippedWhileDecoding = whole.size() - 8000 - heard.size();
  EXPECT_EQ(skippedWhileDecoding % kFrameBytes, 0u);
  EXPECT_GE(skippedWhileDecoding, size_t{800} * 44100 * 4 / 1000);
  EXPECT_TRUE(risesInto(heard, whole.substr(8000 + skippedWhileDecoding))) << "the data after the skip, whole";

  // Placed, then held back by the server for 500 ms: the track skips ahead to its place
  // on the start's timeline and plays on to its end from there.
  auto held = runScenario("aligned_then_held", "full",
                          {{"FAKE_PULSE_REALTIME", "1"}, {"FAKE_PULSE_LATENCY_US", "0"},
                           {"FAKE_PULSE_HOLD_AT_BYTES", std::to_string(3 * kPulseChunkBytes)},
                           {"FAKE_PULSE_HOLD_MS", "500"}});
  const size_t leadIn = leadInBytes(held.pcm);
  const size_t playedAfterHold = held.pcm.size() - leadIn;
  ASSERT_LT(playedAfterHold, whole.size());
  const size_t skippedForHold = whole.size() - playedAfterHold;
  EXPECT_GE(skippedForHold, size_t{400} * 44100 * 4 / 1000);
  EXPECT_LE(skippedForHold, size_t{800} * 44100 * 4 / 1000);
  EXPECT_TRUE(held.pcm.substr(held.pcm.size() - 4000) == whole.substr(whole.size() - 4000)) << "played to its end";
}

TEST(AudioOutputFakePulse, LoopWritesTheShortTailThenStartsAgainFromZero) {
  auto run = runScenario("loop", "full", {{"FAKE_PULSE_WRITE_SLEEP_MS", "2"}});
  ASSERT_GE(run.calls.size(), 5u);
  EXPECT_EQ(run.calls.front(), kNewCall);
  EXPECT_EQ(run.calls.back(), "free");
  // 36 000 → 40 000 first (ending on a short chunk), then the whole data again and again.
  Calls expected = writes(36000, 40000);
  while (expected.size() < run.calls.size()) expected = joined({expected, writes(0, 40000)});
  for (size_t i = 1; i + 1 < run.calls.size(); ++i) {
    EXPECT_EQ(run.calls[i], expected[i - 1]) << "call " << i;
  }
  std::string data = asText(patternPcm(40000));
  std::string expectedPcm = data.substr(36000);
  while (expectedPcm.size() < run.pcm.size()) expectedPcm += data;
  expectedPcm.resize(run.pcm.size());
  EXPECT_TRUE(risesInto(run.pcm, expectedPcm));
}

TEST(AudioOutputFakePulse, VolumeScalesCopiesOfEachChunk) {
  struct Case {
    std::string scenario;
    double effectiveVolume;
  };
  for (const Case& c : {Case{"volume_half", 0.5}, Case{"volume_set_above_one", 1}, Case{"volume_set_below_zero", 0}}) {
    SCOPED_TRACE(c.scenario);
    auto run = runScenario(c.scenario);
    EXPECT_EQ(run.calls, joined({{kNewCall}, writes(0, 40000), {"drain", "free"}}));
    EXPECT_EQ(run.pcm, asText(scaled(patternPcm(40000), c.effectiveVolume)));
  }
}

TEST(AudioOutputFakePulse, PausedStartWritesNothingUntilResumed) {
  auto run = runScenario("paused_start");
  EXPECT_EQ(run.calls, joined({{kNewCall}, writes(0, 40000), {"drain", "free"}}));
  EXPECT_EQ(run.pcm, asText(patternPcm(40000)));
}

// The server is said to hold 20 ms (3 528 bytes) whenever asked.
const std::map<std::string, std::string> kHolds20Ms = {{"FAKE_PULSE_LATENCY_US", "20000"}};
constexpr size_t kHeld20MsBytes = 3528;

// Bytes written before the first flush in a call log.
size_t bytesBeforeFlush(const Calls& calls) {
  size_t bytes = 0;
  for (const auto& call : calls) {
    if (call == "flush") break;
    if (call.rfind("write ", 0) == 0) bytes += std::stoul(call.substr(6));
  }
  return bytes;
}

TEST(AudioOutputFakePulse, PauseDropsWhatTheServerHoldsAndResumesWhereSoundStopped) {
  // A pause lands while the first chunk is being written. Where the library can flush
  // and tell its latency, the 20 ms held are dropped and written again after the
  // resume; otherwise the buffer plays out and the resume continues after it.
  struct Case {
    std::string variant;
    std::map<std::string, std::string> env;
    bool drops;
  };
  const std::string data = asText(patternPcm(5 * kPulseChunkBytes));
  for (const Case& c : {Case{"full", kHolds20Ms, true}, Case{"no_flush", kHolds20Ms, false},
                        Case{"full", {}, false}}) {
    SCOPED_TRACE(c.variant + (c.env.empty() ? " without latency" : " with latency"));
    auto env = c.env;
    env["FAKE_PULSE_WRITE_SLEEP_MS"] = "300";
    auto run = runScenario("pause_mid_write", c.variant, env);
    EXPECT_EQ(run.calls.back(), "free");
    EXPECT_EQ(countOf(run.calls, "flush"), c.drops ? 1u : 0u);
    if (!c.drops) {
      EXPECT_EQ(run.pcm, data) << "nothing lost, nothing repeated";
      continue;
    }
    const size_t before = bytesBeforeFlush(run.calls);
    ASSERT_GE(before, kHeld20MsBytes);
    EXPECT_TRUE(run.pcm.substr(0, before) == data.substr(0, before));
    EXPECT_TRUE(risesInto(run.pcm.substr(before), data.substr(before - kHeld20MsBytes)))
        << "after the flush the data goes on from 20 ms before the last byte written";
  }
}

TEST(AudioOutputFakePulse, VolumeChangeRewritesWhatTheServerHoldsAtTheNewVolume) {
  auto run = runScenario("volume_change_mid_write", "full",
                         {{"FAKE_PULSE_LATENCY_US", "20000"}, {"FAKE_PULSE_WRITE_SLEEP_MS", "300"}});
  const std::string data = asText(patternPcm(5 * kPulseChunkBytes));
  const std::string half = asText(scaled(patternPcm(5 * kPulseChunkBytes), 0.5));
  ASSERT_EQ(countOf(run.calls, "flush"), 1u);
  const size_t before = bytesBeforeFlush(run.calls);
  ASSERT_GE(before, kHeld20MsBytes);
  EXPECT_TRUE(run.pcm == data.substr(0, before) + half.substr(before - kHeld20MsBytes))
      << "the 20 ms held are written again at half volume, then the rest";
  EXPECT_EQ(run.calls.back(), "free");
}

TEST(AudioOutputFakePulse, StopOnAPausedTrackFreesTheConnectionAtOnce) {
  auto run = runScenario("stop_paused");
  EXPECT_EQ(run.calls, (Calls{kNewCall, "free"}));
}

TEST(AudioOutputFakePulse, EmptyBufferEndsAndFreesTheConnection) {
  auto run = runScenario("empty");
  EXPECT_EQ(run.calls, (Calls{kNewCall, "free"}));
}

// A file still decoding plays what is decoded and waits for the rest, wherever it
// starts; what reaches the server is the audio itself, never what the room held
// before the decode reached it.
TEST(AudioOutputFakePulse, PlaysADecodeInProgressWaitingForEachChunksBytes) {
  struct Case {
    std::string scenario;
    int64_t from, to;  // the bytes of the audio that must arrive, in whole chunks from `from`
  };
  for (const Case& c : {Case{"decoding_while_playing", 0, 40000}, Case{"seek_past_the_decoded_part", 20000, 40000},
                        Case{"decode_ends_short", 0, kPulseChunkBytes + 2000}}) {
    SCOPED_TRACE(c.scenario);
    auto run = runScenario(c.scenario);
    EXPECT_EQ(run.calls, joined({{kNewCall}, writes(c.from, c.to), {"drain", "free"}}));
    const std::string expected =
        asText(patternPcm(40000)).substr(static_cast<size_t>(c.from), static_cast<size_t>(c.to - c.from));
    // Sound that begins mid-data rises into it.
    if (c.from > 0) {
      EXPECT_TRUE(risesInto(run.pcm, expected));
    } else {
      EXPECT_TRUE(run.pcm == expected);
    }
  }
}

TEST(AudioOutputFakePulse, DecodeFailingMidwayFailsTheTrackWithTheDecodersText) {
  auto run = runScenario("decode_fails_midway");
  EXPECT_EQ(run.calls, joined({{kNewCall}, writes(0, 2 * kPulseChunkBytes), {"free"}}));
  EXPECT_TRUE(run.pcm == asText(patternPcm(2 * kPulseChunkBytes)));
}

// A long file that is not cached plays at once and exactly as a whole-file decode of
// it, from its start and from a point far past what is decoded when the play starts.
TEST(AudioOutputFakePulse, UncachedLongFilePlaysTheSamplesOfAWholeDecode) {
  testing::TempDir dir;
  const std::string path = dir / "long.mp3";
  ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=44100:duration=60 "
                         "-ac 2 -c:a libmp3lame -b:a 128k -id3v2_version 0 -map_metadata -1 '" + path + "'")
                            .c_str()),
            0);
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  auto whole = decodeMp3(file.get());
  ASSERT_TRUE(whole.ok()) << whole.error().message;
  ASSERT_EQ(whole->data.size(), size_t{60} * 44100 * kFrameBytes);
  for (int64_t offset : {int64_t{0}, int64_t{50} * 44100 * kFrameBytes}) {
    SCOPED_TRACE(offset);
    auto run = runScenario("uncached_file", "full", {{"AUDIO_FILE", path}, {"START_OFFSET", std::to_string(offset)}});
    const std::string expected = asText(whole->data).substr(static_cast<size_t>(offset));
    if (offset > 0) {
      EXPECT_TRUE(risesInto(run.pcm, expected));
    } else {
      EXPECT_TRUE(run.pcm == expected) << run.pcm.size() << " bytes played";
    }
  }
}

TEST(AudioOutputFakePulse, WriteFailureIsKeptAndTheConnectionFreed) {
  // The write that would pass 20 000 bytes fails: whole chunks up to it, then nothing.
  auto run = runScenario("write_fails", "full", {{"FAKE_PULSE_FAIL_WRITE_AFTER", "20000"}});
  EXPECT_EQ(run.calls, joined({{kNewCall}, writes(0, 20000 / kPulseChunkBytes * kPulseChunkBytes),
                               {"write failed", "free"}}));
}

TEST(AudioOutputFakePulse, DrainFailureIsKeptAfterTheEnd) {
  auto run = runScenario("drain_fails", "full", {{"FAKE_PULSE_FAIL_DRAIN", "9"}});
  EXPECT_EQ(run.calls, joined({{kNewCall}, writes(0, 4000), {"drain", "free"}}));
}

TEST(AudioOutputFakePulse, DroppedTrackFinishesItsDrainInTheBackground) {
  auto run = runScenario("dropped_while_draining", "full", {{"FAKE_PULSE_DRAIN_SLEEP_MS", "500"}});
  EXPECT_EQ(run.calls, joined({{kNewCall}, writes(0, 4000), {"drain", "drain done", "free"}}));
}

TEST(AudioOutputFakePulse, ConnectionFailureCreatesNoTrack) {
  struct Case {
    std::string variant;
    std::string expectedError;
  };
  for (const Case& c : {Case{"full", "pulseaudio error: stand-in failure 6"},
                        Case{"simple_only", "pulseaudio error code 6"}}) {
    SCOPED_TRACE(c.variant);
    auto run = runScenario("connection_fails", c.variant,
                           {{"FAKE_PULSE_FAIL_NEW", "6"}, {"EXPECTED_ERROR", c.expectedError}});
    EXPECT_EQ(run.calls, (Calls{kNewCall, kNewCall}));
  }
}

TEST(AudioOutputFakePulse, LibraryThatCannotLoadFailsEveryTrackWithTheLoaderMessage) {
  testing::TempDir broken;
  testing::writeText(broken / "libpulse-simple.so.0", "");
  struct Case {
    std::string folder;
    std::string expectedPart;
  };
  for (const Case& c : {Case{broken.path(), "libpulse-simple.so.0: file too short"},
                        Case{fakePulseFolder("no_drain"), "libpulse-simple.so.0 lacks pa_simple_drain"}}) {
    SCOPED_TRACE(c.folder);
    FakePulseRun failed = runFakePulseChild("library_fails", c.folder, {{"EXPECTED_ERROR", c.expectedPart}});
    EXPECT_EQ(failed.exitCode, 0) << failed.output;
    EXPECT_NE(failed.output.find(kChildDone), std::string::npos) << failed.output;
    EXPECT_TRUE(failed.calls.empty());
  }
}

TEST(AudioOutputRealLibrary, RefusedConnectionReadsTheLibraryText) {
  // The real libpulse-simple with no server behind the address: no stand-in involved.
  testing::TempDir dir;
  testing::writeText(dir / "client.conf", "autospawn = no\n");
  FakePulseRun run = runFakePulseChild("connection_fails", "",
                                       {{"PULSE_SERVER", "unix:" + (dir / "no-such-socket")},
                                        {"PULSE_CLIENTCONFIG", dir / "client.conf"},
                                        {"EXPECTED_ERROR", "pulseaudio error: Connection refused"}});
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find(kChildDone), std::string::npos) << run.output;
}

}  // namespace
}  // namespace corvane
