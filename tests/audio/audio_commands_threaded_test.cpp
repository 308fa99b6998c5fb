// Mod audio commands end to end inside the process: a command object in, the audio
// manager (with a recording output) acted on, the "audio_response" read back from the
// mod's real inbox file.
#include <gtest/gtest.h>

#include <chrono>

#include "audio/audio_commands.h"
#include "audio_manager_fakes.h"
#include "common/json.h"
#include "common/paths.h"
#include "not_audio_files.h"
#include "temp_dir.h"

namespace corvane::testing {
namespace {

using std::chrono::milliseconds;

// Drives handleAudioCommand end to end against the manager in FakeAudioRig and reads answers back
// from inbox.json in the mod's dynamic data folder. SetUp writes real files under the mod's
// data_static folder and registers each with the rig's decoder. run parses one command and calls
// the handler. The returned Status holds an error when a command without req_id fails; with req_id
// and sessionId the outcome is written to the inbox instead. answer wraps run with a fixed req_id
// and sessionId and returns the "response" of the single new inbox message.
class AudioCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The mod folder holds data_static; the third path is the folder inbox.json is read from.
    mod = MonitoredMod{"m1", root / "mod", root / "data"};
    dataStatic = root / "mod/data_static";
    // c.ogg and the folder "music" exist on disk, so their failures below come from the .mp3 rule
    // rather than a missing file.
    for (const char* file : {"a.mp3", "music/b.mp3", "c.ogg"}) addFile(dataStatic + "/" + file);
    outside = root / "elsewhere/LOUD.MP3";
    addFile(outside);
    // Puts a file in the mod's data folder before any command runs; answers land in inbox.json
    // beside it.
    writeText(root / "data/.keep", "");
  }

  void addFile(const std::string& path) {
    writeText(path, "not really mp3: the decoder is a stand-in");
    // Each file decodes to one second of silence, which is why durations and ended positions below
    // read 1000 ms.
    rig.decoder.add(path, kBytesPerSecond);
  }

  /// Runs one command (JSON text) through the handler the outbox sender calls.
  Status run(const std::string& text) {
    auto command = json::parse(text);
    EXPECT_TRUE(command) << text;
    // An unparsable text is already reported by the EXPECT above; the handler then still gets an
    // empty value.
    return handleAudioCommand(*rig.manager, mod, command ? *command : json::Value());
  }

  std::vector<json::Value> inbox() {
    auto parsed = json::parse(readText(mod.DynamicDataPath + "/inbox.json"));
    // A missing or non-array inbox counts as no messages, so a first answer is counted from zero.
    if (!parsed || !parsed->is_array()) return {};
    return std::vector<json::Value>(parsed->begin(), parsed->end());
  }
  /// The "response" object of the only answer so far.
  json::Value onlyResponse() {
    auto messages = inbox();
    EXPECT_EQ(messages.size(), 1u);
    return messages.empty() ? json::Value() : messages.back()["response"];
  }
  /// The "response" of one command with a request id, read from the inbox.
  json::Value answer(const std::string& fields) {
    const size_t before = inbox().size();
    // The handler must report no failure here even for an error answer, because with req_id and
    // sessionId the outcome goes into the inbox. fields is spliced in after a trailing comma and
    // must not be empty.
    EXPECT_FALSE(run(R"({"channel":"audio_command","req_id":"r","sessionId":"s",)" + fields + "}"));
    auto messages = inbox();
    EXPECT_EQ(messages.size(), before + 1) << fields;
    // Any count other than exactly one new message yields an empty value, which fails the caller's
    // comparisons.
    return messages.size() == before + 1 ? messages.back()["response"] : json::Value();
  }

  TempDir root;
  MonitoredMod mod;
  std::string dataStatic;
  std::string outside;
  // Members are destroyed in reverse order, so the rig and its manager go before root.
  FakeAudioRig rig;
};

TEST_F(AudioCommands, PlayAnswersWithEveryKeyOfTheResponse) {
  // The answer carries six keys: the channel, the echoed sessionId and req_id, the response, and
  // two positive numbers for the event id and timestamp.
  ASSERT_FALSE(run(R"({"channel":"audio_command","action":"play","id":"intro","path":"a.mp3",)"
                   R"("req_id":"r-1","sessionId":"s-1","volume":0.5})"));
  auto messages = inbox();
  ASSERT_EQ(messages.size(), 1u);
  const auto& message = messages[0];
  EXPECT_EQ(message["channel"], "audio_response");
  EXPECT_EQ(message["sessionId"], "s-1");
  EXPECT_EQ(message["req_id"], "r-1");
  EXPECT_EQ(message["response"], json::parse(R"({"id":"intro","status":"success"})").value());
  EXPECT_GT(message["local_audio_event_id"].get<int64_t>(), 0);
  EXPECT_GT(message["server_timestamp"].get<int64_t>(), 0);
  EXPECT_EQ(message.size(), 6u);

  auto state = rig.manager->GetState("intro");
  ASSERT_TRUE(state.ok());
  // The track is keyed by its id and plays the file resolved under data_static, at the requested
  // volume.
  EXPECT_EQ(state->Path, dataStatic + "/a.mp3");
  EXPECT_DOUBLE_EQ(state->Volume, 0.5);
}

TEST_F(AudioCommands, PathFormsAndTheirHandles) {
  struct Case {
    std::string fields;
    std::string handle;    // expected track handle on success
    std::string resolved;  // expected file, or the error text
    bool ok;
  };
  // The handle is the id when given, else the trimmed path text as sent, so "data_static/a.mp3"
  // and "a.mp3" name different tracks for the same file. "music" is a folder, and gone.mp3 is
  // absent on disk.
  const Case cases[] = {
      {R"("path":"a.mp3")", "a.mp3", dataStatic + "/a.mp3", true},
      {R"("path":"data_static/a.mp3")", "data_static/a.mp3", dataStatic + "/a.mp3", true},
      {R"("path":" music/../a.mp3 ")", "music/../a.mp3", dataStatic + "/a.mp3", true},
      {R"("id":"bgm","path":"music/b.mp3")", "bgm", dataStatic + "/music/b.mp3", true},
      {R"("id":7,"path":"a.mp3")", "7", dataStatic + "/a.mp3", true},
      {"\"path\":\"" + outside + "\"", outside, outside, true},
      {R"("path":"../a.mp3")", "", "audio path escapes the allowed mod directory", false},
      {R"("path":"data_static/")", "", "audio path is required", false},
      {R"("path":".")", "", "audio path is required", false},
      {R"("path":"  ")", "", "audio path is required", false},
      {R"("id":"only-id")", "", "audio path is required", false},
      {R"("path":"c.ogg")", "", "only .mp3 playback is supported: " + dataStatic + "/c.ogg", false},
      {R"("path":"music")", "", "only .mp3 playback is supported: " + dataStatic + "/music", false},
      {R"("path":"gone.mp3")", "", "audio file not found: " + dataStatic + "/gone.mp3", false},
  };
  for (const auto& c : cases) {
    // Each case starts with nothing playing, so the emptiness check on failure sees only this
    // case's effect.
    rig.manager->StopAll();
    auto response = answer(R"("action":"play",)" + c.fields);
    if (c.ok) {
      EXPECT_EQ(response["status"], "success") << c.fields << " " << response.dump();
      EXPECT_EQ(response["id"], c.handle) << c.fields;
      auto state = rig.manager->GetState(c.handle);
      ASSERT_TRUE(state.ok()) << c.fields;
      EXPECT_EQ(state->Path, c.resolved) << c.fields;
    } else {
      EXPECT_EQ(response["status"], "error") << c.fields;
      EXPECT_EQ(response["error"], c.resolved) << c.fields;
      EXPECT_FALSE(response.contains("id")) << c.fields;  // "play" builds its result only on success
      EXPECT_TRUE(rig.manager->ActiveKeys().empty()) << c.fields;
    }
  }
}

// Files named like MP3s that hold no MPEG audio, decoded for real: the play is answered
// with an error, as a WAV file's always was, and no track starts (none to "end" at once
// with a duration of 0).
TEST_F(AudioCommands, PlayOfAFileWithoutMpegAudioIsAnsweredWithAnError) {
  // Built with an empty loader option rather than rig.decoder's, and with its own output factory,
  // so the count at the end covers only this manager's streams.
  FakeOutputFactory outputs;
  AudioManager decoding(AudioManagerOptions{{}, outputs.factory(), rig.clock});
  struct Case {
    const char* name;
    std::string content;
  };
  // Three contents without audio: zero bytes, an image, and 64 KiB of random bytes.
  const Case cases[] = {{"empty.mp3", ""}, {"picture.mp3", smallPng()}, {"noise.mp3", randomBytes(64 * 1024)}};
  for (const Case& c : cases) {
    writeText(dataStatic + "/" + c.name, c.content);
    auto command = json::parse(std::string(R"({"channel":"audio_command","action":"play","req_id":"r","sessionId":"s",)") +
                               R"("path":")" + c.name + R"("})");
    ASSERT_TRUE(command);
    const size_t before = inbox().size();
    // The failure is written as the answer, so the handler itself returns no error.
    EXPECT_FALSE(handleAudioCommand(decoding, mod, *command)) << c.name;
    auto messages = inbox();
    ASSERT_EQ(messages.size(), before + 1) << c.name;
    EXPECT_EQ(messages.back()["response"]["status"], "error") << c.name;
    EXPECT_EQ(messages.back()["response"]["error"], "decode " + dataStatic + "/" + c.name + ": no MPEG audio found")
        << c.name;
    EXPECT_TRUE(decoding.ActiveKeys().empty()) << c.name;
  }
  EXPECT_EQ(outputs.count(), 0u) << "no output stream was opened";
  // Besides the answers, the inbox must hold no event such as an ended track.
  for (const auto& message : inbox()) EXPECT_NE(message["channel"], "audio_event") << message.dump();
}

TEST_F(AudioCommands, ActionLetterCaseDoesNotMatter) {
  EXPECT_EQ(answer(R"("action":"PLAY","path":"a.mp3")")["status"], "success");
  EXPECT_EQ(answer(R"("action":"Pause","path":"a.mp3")")["status"], "success");
  // With no id, pause and resume find the track by the path text it was played under.
  EXPECT_TRUE(rig.manager->GetState("a.mp3")->IsPaused);
  EXPECT_EQ(answer(R"("action":" ReSuMe ","path":"a.mp3")")["status"], "success");
  EXPECT_FALSE(rig.manager->GetState("a.mp3")->IsPaused);
  // Actions are trimmed and lower-cased before matching, and the error quotes the lower-cased
  // text. A missing action reads as the empty action.
  auto unknown = answer(R"("action":"JUMP","id":"x")");
  EXPECT_EQ(unknown, json::parse(R"({"status":"error","error":"unsupported audio action 'jump'"})").value());
  auto missing = answer(R"("id":"x")");
  EXPECT_EQ(missing["error"], "unsupported audio action ''");
}

TEST_F(AudioCommands, VolumeReadsTextNumbersAndClamps) {
  struct Case {
    const char* volume;  // JSON text of the "volume" value, or nullptr for none
    double expected;
  };
  // Text is read up to the first non-number ("0.3xyz" gives 0.3), and values outside 0 to 1 are
  // clamped (2 gives 1, -1 gives 0). Anything unreadable, null, boolean or absent means full
  // volume.
  const Case cases[] = {{R"("0.5")", 0.5}, {"0.25", 0.25}, {"2", 1},          {"-1", 0},
                        {R"("0.3xyz")", 0.3}, {R"("abc")", 1}, {R"("")", 1},   {"null", 1},
                        {"true", 1},          {nullptr, 1}};
  for (const auto& c : cases) {
    std::string fields = R"("action":"play","path":"a.mp3")";
    if (c.volume) fields += std::string(R"(,"volume":)") + c.volume;
    ASSERT_EQ(answer(fields)["status"], "success") << fields;
    // Each play opens a new output, so the newest one holds this case's starting volume.
    EXPECT_DOUBLE_EQ(rig.outputs.last()->initialVolume, c.expected) << fields;
  }
}

TEST_F(AudioCommands, FlagsReadBooleanLikeValues) {
  struct Case {
    const char* value;
    bool expected;
  };
  // Text "yes", "on" and "1", and any non-zero number such as 2.5, count as true; "no", 0, false,
  // empty text and null count as false.
  const Case cases[] = {{R"("Yes")", true}, {R"("on")", true},  {R"("1")", true},   {"true", true},
                        {"1", true},        {"2.5", true},      {R"("no")", false}, {"0", false},
                        {"false", false},   {R"("")", false},   {"null", false}};
  for (const auto& c : cases) {
    for (const char* flag : {"loop", "startPaused"}) {
      const std::string fields = std::string(R"("action":"play","path":"a.mp3",")") + flag + "\":" + c.value;
      ASSERT_EQ(answer(fields)["status"], "success") << fields;
      auto output = rig.outputs.last();
      EXPECT_EQ(std::string(flag) == "loop" ? output->loop : output->startPaused, c.expected) << fields;
    }
  }
  // A play with neither flag leaves both off.
  ASSERT_EQ(answer(R"("action":"play","path":"a.mp3")")["status"], "success");
  EXPECT_FALSE(rig.outputs.last()->loop);
  EXPECT_FALSE(rig.outputs.last()->startPaused);
}

TEST_F(AudioCommands, SeekPositionReadsIntegersOnly) {
  struct Case {
    const char* position;
    int64_t expectedMs;
  };
  // Integer text is trimmed (" 250 " gives 250) and JSON numbers are truncated (500.9 gives 500).
  // Text with a decimal point or an exponent, null and negatives all give 0.
  const Case cases[] = {{R"("500")", 500}, {"500", 500},   {"500.9", 500}, {R"(" 250 ")", 250},
                        {R"("5e2")", 0},   {R"("0.5")", 0}, {"null", 0},    {"-20", 0}};
  // Started paused, so the position read back is exactly the one sought and does not run on.
  ASSERT_EQ(answer(R"("action":"play","id":"t","path":"a.mp3","startPaused":true)")["status"], "success");
  for (const auto& c : cases) {
    auto response = answer(std::string(R"("action":"seek","id":"t","positionMs":)") + c.position);
    EXPECT_EQ(response, json::parse(R"({"id":"t","status":"success"})").value()) << c.position;
    // Seeking opens a fresh output whose start offset is in bytes: 500 ms becomes half a second of
    // frames at kOutputRate, times kFrameBytes per frame.
    EXPECT_EQ(rig.outputs.last()->offset, c.expectedMs * kOutputRate / 1000 * kFrameBytes) << c.position;
    EXPECT_EQ(rig.manager->GetState("t")->PositionMs, c.expectedMs) << c.position;
  }
}

TEST_F(AudioCommands, FadesReadDurationAndOptionalVolume) {
  ASSERT_EQ(answer(R"("action":"play","id":"t","path":"a.mp3","volume":0.4)")["status"], "success");
  auto output = rig.outputs.last();
  // No duration: applied at once. An unreadable volume means "not given": back to 0.4.
  EXPECT_EQ(answer(R"("action":"fade_in","id":"t","volume":"0.9")")["status"], "success");
  EXPECT_DOUBLE_EQ(output->volume(), 0.9);
  EXPECT_EQ(answer(R"("action":"fade_in","id":"t","volume":"loud")")["status"], "success");
  EXPECT_DOUBLE_EQ(output->volume(), 0.4);
  // 7 is clamped to 1, and a duration of "0" still means at once.
  EXPECT_EQ(answer(R"("action":"fade_in","id":"t","volume":7,"durationMs":"0")")["status"], "success");
  EXPECT_DOUBLE_EQ(output->volume(), 1);

  // A duration as text starts a timed fade.
  EXPECT_EQ(answer(R"("action":"fade_out","id":"t","durationMs":"80")")["status"], "success");
  for (int ms : {40, 80}) {
    // Fade steps fall every 40 ms, so an 80 ms fade-out has steps at 40 and 80. Waiting for the
    // sleeper first makes each move land on a step the fade is already waiting for.
    ASSERT_TRUE(rig.clock->waitForSleeper(rig.clock->start() + milliseconds(ms)));
    rig.clock->advanceTo(rig.clock->start() + milliseconds(ms));
  }
  // The final step reaches silence and stops the track on another thread, so the test polls.
  ASSERT_TRUE(waitUntil([&] { return rig.manager->ActiveKeys().empty(); }));
  EXPECT_DOUBLE_EQ(output->volume(), 0);
}

TEST_F(AudioCommands, SingleTrackActionsNameTheTrackEvenWhenFailing) {
  for (const char* action : {"stop", "pause", "resume", "seek", "restart", "fade_in", "fade_out"}) {
    auto response = answer(std::string(R"("action":")") + action + R"(","id":"ghost")");
    EXPECT_EQ(response,
              json::parse(R"({"id":"ghost","status":"error","error":"audio 'ghost' is not active"})").value())
        << action;
    // With neither id nor path there is nothing to echo, so the error carries no id.
    auto noHandle = answer(std::string(R"("action":")") + action + "\"");
    EXPECT_EQ(noHandle, json::parse(R"({"status":"error","error":"audio handle is required"})").value()) << action;
  }
  // Unlike the actions above, get_state leaves the id out of its error for an unknown track.
  EXPECT_EQ(answer(R"("action":"get_state","id":"ghost")"),
            json::parse(R"({"status":"error","error":"audio 'ghost' is not active"})").value());
}

TEST_F(AudioCommands, StopAllAlwaysSucceeds) {
  // stop_all succeeds with nothing playing and answers "ok": true instead of an id.
  EXPECT_EQ(answer(R"("action":"stop_all")"), json::parse(R"({"ok":true,"status":"success"})").value());
  ASSERT_EQ(answer(R"("action":"play","id":"x","path":"a.mp3")")["status"], "success");
  ASSERT_EQ(answer(R"("action":"play","id":"y","path":"a.mp3")")["status"], "success");
  EXPECT_EQ(answer(R"("action":"STOP_ALL")")["ok"], true);
  EXPECT_TRUE(rig.manager->ActiveKeys().empty());
}

TEST_F(AudioCommands, GetStateReportsTrackInWireForm) {
  // Loose values are read as elsewhere: "0.5" as the volume, "yes" as loop and 1 as startPaused,
  // which is why isPlaying is false below.
  ASSERT_EQ(answer(R"("action":"play","id":"t","path":"a.mp3","volume":"0.5","loop":"yes","startPaused":1)")["status"],
            "success");
  ASSERT_EQ(answer(R"("action":"seek","id":"t","positionMs":250)")["status"], "success");
  auto response = answer(R"("action":"get_state","id":"t")");
  EXPECT_EQ(response, json::parse(R"({"id":"t","path":")" + dataStatic +
                                  R"(/a.mp3","isPlaying":false,"isPaused":true,"positionMs":250,)"
                                  R"("durationMs":1000,"volume":0.5,"loop":true,"status":"success"})")
                          .value());
  // Integers stay integers; the volume is written in its shortest form.
  const std::string text = readText(mod.DynamicDataPath + "/inbox.json");
  EXPECT_NE(text.find(R"("positionMs":250,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("volume":0.5})"), std::string::npos) << text;
}

TEST_F(AudioCommands, RequestIdDecidesWhetherAnAnswerIsWritten) {
  // No "req_id": nothing is written, and a failure goes back to the sender for its log.
  auto err = run(R"({"action":"stop","id":"ghost","sessionId":"s"})");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "audio 'ghost' is not active");
  EXPECT_FALSE(run(R"({"action":"play","path":"a.mp3","sessionId":"s"})"));
  // A "req_id" without a "sessionId": the outcome is dropped silently.
  EXPECT_FALSE(run(R"({"action":"stop","id":"ghost","req_id":"r"})"));
  // Neither command above wrote an answer, so the inbox file was never made.
  EXPECT_FALSE(pathExists(mod.DynamicDataPath + "/inbox.json"));
  // The play without req_id still took effect, keyed by its path.
  EXPECT_EQ(rig.manager->ActiveKeys(), std::vector<std::string>{"a.mp3"});

  // Numeric request ids come back as text.
  EXPECT_FALSE(run(R"({"action":"stop_all","req_id":42,"sessionId":"s"})"));
  auto messages = inbox();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["req_id"], "42");
}

TEST_F(AudioCommands, TextIsWrittenHtmlSafe) {
  ASSERT_EQ(answer(R"("action":"stop","id":"<a&b>")")["status"], "error");
  const std::string text = readText(mod.DynamicDataPath + "/inbox.json");
  EXPECT_NE(text.find(R"(\u003ca\u0026b\u003e)"), std::string::npos) << text;
  EXPECT_EQ(text.find('<'), std::string::npos) << text;
}

TEST_F(AudioCommands, PlayedTrackEndsWithEventForTheMod) {
  ASSERT_FALSE(run(R"({"action":"play","id":"jingle","path":"data_static/music/b.mp3","sessionId":"s-9"})"));
  // finish marks the output ended. The manager's watcher notices it on its next check, which
  // sleeps until 100 ms after start.
  rig.outputs.last()->finish();
  ASSERT_TRUE(rig.clock->waitForSleeper(rig.clock->start() + milliseconds(100)));
  rig.clock->advance(milliseconds(100));
  ASSERT_TRUE(waitUntil([&] { return inbox().size() == 1; }));
  auto event = inbox()[0];
  // The event id and timestamp depend on run order and the clock, so they are dropped before
  // comparing.
  event.erase("local_audio_event_id");
  event.erase("server_timestamp");
  // The event carries the sessionId of the play and the file's resolved path, with the position at
  // the full duration.
  EXPECT_EQ(event, json::parse(R"({"channel":"audio_event","sessionId":"s-9","id":"jingle","path":")" + dataStatic +
                               R"(/music/b.mp3","type":"ended","positionMs":1000,"durationMs":1000})")
                       .value());
}

// The handler runs on the mod's sender thread: a decoder that throws (out of memory)
// fails that one command with an answer, and the next command is served as usual.
TEST_F(AudioCommands, ExceptionDuringAPlayBecomesItsErrorAnswer) {
  const std::string huge = dataStatic + "/huge.mp3";
  writeText(huge, "claims more audio than memory holds");
  rig.decoder.addThrowing(huge);
  // The thrown bad_alloc becomes an error answer naming the file, and no track is left behind.
  auto failed = answer(R"("action":"play","id":"big","path":"huge.mp3")");
  EXPECT_EQ(failed, json::parse(R"({"status":"error","error":"decode )" + huge +
                                R"(: not enough memory to decode"})").value());
  EXPECT_TRUE(rig.manager->ActiveKeys().empty());
  // Without a request id the error goes back to the sender for its log.
  auto err = run(R"({"action":"play","id":"big","path":"huge.mp3","sessionId":"s"})");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "decode " + huge + ": not enough memory to decode");
  // The same manager still serves the next play.
  EXPECT_EQ(answer(R"("action":"play","id":"ok","path":"a.mp3")")["status"], "success");
}

}  // namespace
}  // namespace corvane::testing
