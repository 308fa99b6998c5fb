/*
 * Tests the two JSON forms of an audio session state. The wire form is read leniently by
 * parseAudioSessionState, parseAudioSessionTrackFromMap and parseAudioSessionTrackFromEvent:
 * numbers are clamped or truncated, strings are trimmed, the event type defaults to "play", and a
 * missing UpdatedAt is stamped with the current time. serializeAudioSessionState writes that form
 * with sorted snake_case keys. storedAudioSessionState and parseStoredAudioSessionState handle a
 * field-named form whose keys match regardless of case but whose value types are checked strictly.
 * Round trips through both forms must return an equal state.
 */
#include "sessions/session_state.h"

#include <gtest/gtest.h>

#include "common/clock.h"

namespace corvane {
namespace {

// Records a test failure naming the text if it does not parse, then returns an empty json::Value
// so the remaining checks still run.
json::Value parsed(const char* text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(json::Value{});
}

// Records stamped "now" may cross a second while the test runs.
void expectNow(int64_t stamp, int64_t before) {
  // The stamp must fall between the clock read before the call and the clock read now.
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, unixSeconds());
}

TEST(SessionState, TrackFieldsReadLeniently) {
  // Worked readings: volume 1.7 clamps to 1 and -0.2 to 0; "0.25" parses as 0.25, while "loud"
  // keeps the default 1; start_at_ms 123.9 truncates to 123, and offset -7.5 truncates toward zero
  // to -7; "42" reads as 42, but "4.2" as a string gives 0; loop "YES " and 2 are true, while 0
  // and "maybe" are false; a blank event_type keeps "play".
  struct Case {
    const char* track;  // one track object of the wire form
    void (*expected)(AudioSessionTrack&);  // what differs from an empty track
  } cases[] = {
      {R"({})", [](AudioSessionTrack&) {}},
      {R"({"volume": 1.7})", [](AudioSessionTrack& t) { t.Volume = 1; }},
      {R"({"volume": -0.2})", [](AudioSessionTrack& t) { t.Volume = 0; }},
      {R"({"volume": "0.25"})", [](AudioSessionTrack& t) { t.Volume = 0.25; }},
      {R"({"volume": "loud"})", [](AudioSessionTrack& t) { t.Volume = 1; }},
      {R"({"start_at_ms": 123.9})", [](AudioSessionTrack& t) { t.StartAtMs = 123; }},
      {R"({"start_at_ms": "42"})", [](AudioSessionTrack& t) { t.StartAtMs = 42; }},
      {R"({"start_at_ms": "4.2"})", [](AudioSessionTrack& t) { t.StartAtMs = 0; }},
      {R"({"offset_ms": -7.5})", [](AudioSessionTrack& t) { t.OffsetMs = -7; }},
      {R"({"loop": "YES "})", [](AudioSessionTrack& t) { t.Loop = true; }},
      {R"({"loop": 0})", [](AudioSessionTrack& t) { t.Loop = false; }},
      {R"({"loop": "maybe"})", [](AudioSessionTrack& t) { t.Loop = false; }},
      {R"({"loop": 2})", [](AudioSessionTrack& t) { t.Loop = true; }},
      {R"({"event_type": "   "})", [](AudioSessionTrack& t) { t.EventType = "play"; }},
      {R"({"event_type": " Pause "})", [](AudioSessionTrack& t) { t.EventType = "Pause"; }},
      {R"({"asset_id": " music/a.mp3 ", "asset_hash": 12, "relative_path": true})",
       [](AudioSessionTrack& t) { t.AssetID = "music/a.mp3"; t.AssetHash = "12"; t.RelativePath = "true"; }},
  };
  for (const auto& c : cases) {
    const int64_t before = unixSeconds();
    // The map form takes the track id from the caller, not from the object.
    AudioSessionTrack track = parseAudioSessionTrackFromMap("t", parsed(c.track));
    expectNow(track.UpdatedAt, before);
    AudioSessionTrack expected;
    expected.TrackID = "t";
    c.expected(expected);
    // UpdatedAt depends on the clock, so it is bounded above and copied before the whole-track
    // comparison.
    expected.UpdatedAt = track.UpdatedAt;
    EXPECT_EQ(track, expected) << c.track;
  }
  // The caller's id is kept untrimmed, unlike asset_id, and a present updated_at replaces the
  // current time.
  EXPECT_EQ(parseAudioSessionTrackFromMap(" id ", parsed(R"({"updated_at": 5})")).TrackID, " id ");
  EXPECT_EQ(parseAudioSessionTrackFromMap("t", parsed(R"({"updated_at": 5})")).UpdatedAt, 5);
}

// Track "a" is dropped because its value is a number. Track "b" takes its map key as TrackID and,
// having no updated_at, is stamped now, while the state keeps its own 9.
TEST(SessionState, StateSkipsTracksThatAreNotObjects) {
  const int64_t before = unixSeconds();
  const json::Value raw = parsed(R"({"tracks": {"a": 3, "b": {"event_type": "pause"}}, "updated_at": 9})");
  AudioSessionState state = parseAudioSessionState(&raw);
  EXPECT_EQ(state.UpdatedAt, 9);
  ASSERT_EQ(state.Tracks.size(), 1u);
  EXPECT_EQ(state.Tracks.at("b").TrackID, "b");
  EXPECT_EQ(state.Tracks.at("b").EventType, "pause");
  expectNow(state.Tracks.at("b").UpdatedAt, before);

  // An empty track object still yields a track, with the defaults "play" and volume 1.
  const json::Value oneEmptyRaw = parsed(R"({"tracks": {"x": {}}})");
  AudioSessionState oneEmpty = parseAudioSessionState(&oneEmptyRaw);
  ASSERT_EQ(oneEmpty.Tracks.size(), 1u);
  EXPECT_EQ(oneEmpty.Tracks.at("x").EventType, "play");
  EXPECT_EQ(oneEmpty.Tracks.at("x").Volume, 1);
}

// A null pointer, an empty object, a non-numeric "abc" and a non-object root all get the current
// time, while an explicit 0 stays 0; "tracks" given as an array yields no tracks.
TEST(SessionState, UpdatedAtMissingIsNowButZeroStaysZero) {
  struct Case {
    const char* raw;  // nullptr: no state at all
    bool stampedNow;
    size_t tracks;
  } cases[] = {
      {nullptr, true, 0},
      {R"({})", true, 0},
      {R"({"updated_at": 0})", false, 0},
      {R"({"updated_at": "abc", "tracks": []})", true, 0},
      {R"("not an object")", true, 0},
  };
  for (const auto& c : cases) {
    const int64_t before = unixSeconds();
    // The optional owns the parsed value, so the pointer passed below stays valid; an absent value
    // passes nullptr.
    std::optional<json::Value> raw;
    if (c.raw) raw = parsed(c.raw);
    AudioSessionState state = parseAudioSessionState(raw ? &*raw : nullptr);
    if (c.stampedNow) {
      expectNow(state.UpdatedAt, before);
    } else {
      EXPECT_EQ(state.UpdatedAt, 0) << c.raw;
    }
    EXPECT_EQ(state.Tracks.size(), c.tracks) << (c.raw ? c.raw : "null");
  }
}

// An event reads "type", which wins over "event_type" here. Its track_id is trimmed (" t1 "
// becomes "t1"), unlike in the map form; volume 3 clamps to 1, "on" counts as a true loop, and
// "10" reads as 10.
TEST(SessionState, EventsUseTypeAndTheCallersDefault) {
  const int64_t before = unixSeconds();
  json::Value event = parsed(R"({"track_id": " t1 ", "type": "pause", "event_type": "play", "asset_hash": "AB",
                                 "start_at_ms": "10", "volume": 3, "loop": "on", "updated_at": 1})");
  AudioSessionTrack track = parseAudioSessionTrackFromEvent(&event, "play");
  EXPECT_EQ(track.TrackID, "t1");
  EXPECT_EQ(track.EventType, "pause");
  EXPECT_EQ(track.AssetHash, "AB");
  EXPECT_EQ(track.StartAtMs, 10);
  EXPECT_EQ(track.Volume, 1);
  EXPECT_TRUE(track.Loop);
  expectNow(track.UpdatedAt, before);  // an event's own "updated_at" is not read

  // A blank "type" falls back to the default the caller passes.
  json::Value untyped = parsed(R"({"track_id": "t2", "type": " "})");
  EXPECT_EQ(parseAudioSessionTrackFromEvent(&untyped, "play").EventType, "play");

  // A null event gives an empty id, the caller's default type, volume 1, no loop and the current
  // time.
  AudioSessionTrack none = parseAudioSessionTrackFromEvent(nullptr, "play");
  EXPECT_EQ(none.TrackID, "");
  EXPECT_EQ(none.EventType, "play");
  EXPECT_EQ(none.Volume, 1);
  EXPECT_FALSE(none.Loop);
  expectNow(none.UpdatedAt, before);
}

// Normalizing trims and lowercases, so "paused" stays distinct from "pause". fallbackString uses
// the fallback only for empty or whitespace-only text and returns other text untrimmed.
TEST(SessionState, EventTypesHaveOneSpelling) {
  EXPECT_EQ(normalizedEventType(" PAUSE "), "pause");
  EXPECT_TRUE(isPauseEvent("Pause"));
  EXPECT_TRUE(isPauseEvent(" pause\t"));
  EXPECT_FALSE(isPauseEvent("play"));
  EXPECT_FALSE(isPauseEvent("paused"));
  EXPECT_EQ(fallbackString(" \t", "x"), "x");
  EXPECT_EQ(fallbackString("", "x"), "x");
  EXPECT_EQ(fallbackString(" a ", "x"), " a ");
}

AudioSessionState sampleState() {
  AudioSessionState state;
  state.UpdatedAt = 1700000000;
  // The brace order is TrackID, AssetID, AssetHash, RelativePath, EventType, StartAtMs, OffsetMs,
  // Loop, Volume, UpdatedAt, as the stored-form test shows. The "<&>" characters and the 13-digit
  // start time must survive both round trips unchanged.
  state.Tracks["b"] = {"b", "music/B.mp3", "abc", "music/B.mp3", "pause", 1700000000123, 250, true, 0.5, 1700000001};
  state.Tracks["a"] = {"a", "x<&>.mp3", "", "x<&>.mp3", "play", 0, 0, false, 1, 1700000002};
  return state;
}

// Volume 0.5 is written as 0.5, and volume 1 as 1 with no fraction.
TEST(SessionState, WireFormHasSortedKeysAndShortNumbers) {
  EXPECT_EQ(json::dump(serializeAudioSessionState(AudioSessionState{{}, 42})), R"({"tracks":{},"updated_at":42})");
  AudioSessionState state;
  state.UpdatedAt = 7;
  state.Tracks["t"] = {"t", "id", "h", "p", "play", 5, 6, true, 0.5, 8};
  EXPECT_EQ(json::dump(serializeAudioSessionState(state)),
            R"({"tracks":{"t":{"asset_hash":"h","asset_id":"id","event_type":"play","loop":true,"offset_ms":6,)"
            R"("relative_path":"p","start_at_ms":5,"updated_at":8,"volume":0.5}},"updated_at":7})");
  state.Tracks["t"].Volume = 1;
  // volume is the last key of a track, so the closing brace follows it directly.
  EXPECT_NE(json::dump(serializeAudioSessionState(state)).find(R"("volume":1})"), std::string::npos);
}

TEST(SessionState, WireFormRoundTrips) {
  const AudioSessionState state = sampleState();
  const json::Value wire = serializeAudioSessionState(state);
  EXPECT_EQ(parseAudioSessionState(&wire), state);
  // Through text, as it travels.
  const json::Value decoded = parsed(json::dump(wire).c_str());
  EXPECT_EQ(parseAudioSessionState(&decoded), state);
}

TEST(SessionState, StoredFormKeepsFieldOrderAndRoundTrips) {
  AudioSessionState state;
  state.UpdatedAt = 3;
  state.Tracks["z"] = {"z", "a", "h", "r", "play", 1, 2, false, 1, 4};
  state.Tracks["m"] = {"m", "a", "h", "r", "pause", 5, 6, true, 0.25, 7};
  // Within a track the keys follow field order rather than alphabetical order, while the tracks
  // themselves come out by key, "m" before "z".
  EXPECT_EQ(json::dump(storedAudioSessionState(state)),
            R"({"Tracks":{)"
            R"("m":{"TrackID":"m","AssetID":"a","AssetHash":"h","RelativePath":"r","EventType":"pause",)"
            R"("StartAtMs":5,"OffsetMs":6,"Loop":true,"Volume":0.25,"UpdatedAt":7},)"
            R"("z":{"TrackID":"z","AssetID":"a","AssetHash":"h","RelativePath":"r","EventType":"play",)"
            R"("StartAtMs":1,"OffsetMs":2,"Loop":false,"Volume":1,"UpdatedAt":4}},"UpdatedAt":3})");

  const AudioSessionState sample = sampleState();
  auto back = parseStoredAudioSessionState(parsed(json::dump(storedAudioSessionState(sample)).c_str()));
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, sample);
}

// Integer fields reject 1.5, 1e3, 2.0 and strings; Loop needs a boolean, Volume a number and
// EventType a string. A non-object root, Tracks value or track fails. Unknown keys are ignored,
// and null Tracks or UpdatedAt are accepted.
TEST(SessionState, StoredFormReadsStrictly) {
  struct Case {
    const char* stored;
    bool ok;
  } cases[] = {
      {R"({"tracks": {"a": {"trackid": "a", "LOOP": true, "volume": 1, "startAtMs": 5}}, "updatedat": 1})", true},
      {R"({"Tracks": {"a": {"Other": [1, 2], "Volume": 0}}, "Extra": {"x": 1}})", true},
      {R"({"Tracks": null, "UpdatedAt": null})", true},
      {R"({"UpdatedAt": 1.5})", false},
      {R"({"UpdatedAt": 1e3})", false},
      {R"({"UpdatedAt": 2.0})", false},
      {R"({"UpdatedAt": "12"})", false},
      {R"({"Tracks": {"a": {"StartAtMs": "5"}}})", false},
      {R"({"Tracks": {"a": {"OffsetMs": 0.5}}})", false},
      {R"({"Tracks": {"a": {"Loop": 1}}})", false},
      {R"({"Tracks": {"a": {"Loop": "true"}}})", false},
      {R"({"Tracks": {"a": {"Volume": "1"}}})", false},
      {R"({"Tracks": {"a": {"EventType": 3}}})", false},
      {R"({"Tracks": {"a": 3}})", false},
      {R"({"Tracks": [1]})", false},
      {R"([])", false},
  };
  for (const auto& c : cases) {
    auto state = parseStoredAudioSessionState(parsed(c.stored));
    EXPECT_EQ(state.ok(), c.ok) << c.stored;
  }
  // Keys differing only in case ("trackid", "LOOP", "startAtMs", "updatedat") still fill the right
  // fields.
  auto lenient = parseStoredAudioSessionState(
      parsed(R"({"tracks": {"a": {"trackid": "a", "LOOP": true, "startAtMs": 5}}, "updatedat": 1})"));
  ASSERT_TRUE(lenient.ok());
  EXPECT_EQ(lenient->UpdatedAt, 1);
  EXPECT_TRUE(lenient->Tracks.at("a").Loop);
  EXPECT_EQ(lenient->Tracks.at("a").StartAtMs, 5);
  EXPECT_EQ(lenient->Tracks.at("a").TrackID, "a");
}

}  // namespace
}  // namespace corvane
