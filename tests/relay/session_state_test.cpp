// A session's state: its wire form, the bounds a host must keep, and how a relayed
// track event changes it.
#include "relay/session_state.h"

#include <gtest/gtest.h>

#include "relay/session_event.h"

namespace corvane::relay {
namespace {

// A fixed clock in milliseconds, so relayed start times come out exact; relayedEvent and
// stateAfterEvent take this value, while parseSessionState takes the seconds form below.
constexpr int64_t kNowMs = 1'700'000'000'000;
// Integer division: 1'700'000'000'000 / 1000 = 1'700'000'000, the stamp a track gets when it
// carries none of its own.
constexpr int64_t kNowSeconds = kNowMs / 1000;

// Dereferences the parse result unchecked, so every text handed in must be valid JSON.
json::Value wire(const std::string& text) { return *json::parse(text); }

// The parser is lenient field by field. start_at_ms 123.9 truncates to 123, the string "42" reads
// as 42, "YES " reads as true and volume 1.7 clamps to 1. A track that is an empty object takes
// the defaults: play, volume 1, and updated_at from the now passed in.
TEST(SessionState, ReadsTheWireFormLikeTheDaemonAndWritesItBack) {
  auto state = parseSessionState(
      wire(R"({"tracks":{"a":{"asset_id":"x.mp3","asset_hash":"ab","relative_path":"x.mp3","event_type":"pause",)"
           R"("start_at_ms":123.9,"offset_ms":"42","loop":"YES ","volume":1.7,"updated_at":5},"b":7,"c":{}},"updated_at":9})"),
      kNowSeconds);
  ASSERT_TRUE(state.ok()) << state.error().message;
  ASSERT_EQ(state->tracks.size(), 2u);  // "b" is not an object
  const SessionTrack& a = state->tracks.at("a");
  EXPECT_EQ(a.eventType, "pause");
  EXPECT_EQ(a.startAtMs, 123);
  EXPECT_EQ(a.offsetMs, 42);
  EXPECT_TRUE(a.loop);
  EXPECT_EQ(a.volume, 1);
  const SessionTrack& c = state->tracks.at("c");
  EXPECT_EQ(c.eventType, "play");
  EXPECT_EQ(c.volume, 1);
  EXPECT_EQ(c.updatedAt, kNowSeconds);
  // The state's own updated_at is kept as read, not replaced by the now passed in.
  EXPECT_EQ(state->updatedAt, 9);
  // The written form holds every field of every track, defaults included, with keys in
  // alphabetical order, so the dump can be compared as one string.
  EXPECT_EQ(json::dump(sessionStateToWire(*state)),
            R"({"tracks":{"a":{"asset_hash":"ab","asset_id":"x.mp3","event_type":"pause","loop":true,"offset_ms":42,)"
            R"("relative_path":"x.mp3","start_at_ms":123,"updated_at":5,"volume":1},"c":{"asset_hash":"","asset_id":"",)"
            R"("event_type":"play","loop":false,"offset_ms":0,"relative_path":"","start_at_ms":0,"updated_at":)" +
                std::to_string(kNowSeconds) + R"(,"volume":1}},"updated_at":9})");
  // Every track now carries its own updated_at, so a now of 0 has nothing to fill in; equality
  // shows the wire form loses nothing.
  auto again = parseSessionState(sessionStateToWire(*state), 0);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *state);
}

// Each bound is inclusive: 256 tracks and 1024-byte texts pass, and one more fails; the whole
// state has its own size limit besides.
TEST(SessionState, RefusesWhatBreaksABound) {
  auto manyTracks = [](int count) {
    json::Value tracks = json::Value::object();
    for (int i = 0; i < count; ++i) tracks["t" + std::to_string(i)] = json::Value::object();
    return json::Value{{"tracks", tracks}};
  };
  auto longTexts = [](int tracks, size_t bytes) {
    json::Value value = json::Value::object();
    for (int i = 0; i < tracks; ++i) value["tracks"]["t" + std::to_string(i)]["relative_path"] = std::string(bytes, 'p');
    return value;
  };
  // The 200-track case keeps every single bound (200 tracks, 1000-byte paths) yet totals over
  // 200,000 bytes, so only the overall 131072-byte check can refuse it.
  const struct {
    json::Value state;
    const char* error;  ///< nullptr: accepted
  } cases[] = {
      {manyTracks(256), nullptr},
      {manyTracks(257), "state holds more than 256 tracks"},
      {longTexts(1, 1024), nullptr},
      {longTexts(1, 1025), "relative_path is longer than 1024 bytes"},
      {json::Value{{"tracks", {{std::string(1025, 'k'), json::Value::object()}}}}, "track_id is longer than 1024 bytes"},
      {json::Value{{"tracks", {{"", json::Value::object()}}}}, "a track id is empty"},
      {longTexts(200, 1000), "state is larger than 131072 bytes"},
      {json::Value::array(), "state must be an object"},
      {json::Value(), "state must be an object"},
  };
  // The message must match exactly, so each case pins which bound is reported.
  for (const auto& c : cases) {
    auto state = parseSessionState(c.state, kNowSeconds);
    if (c.error) {
      ASSERT_FALSE(state.ok()) << c.error;
      EXPECT_EQ(state.error().message, c.error);
    } else {
      EXPECT_TRUE(state.ok()) << state.error().message;
    }
  }
}

// A relayed event keeps only the fields its type uses. Type is trimmed and lowercased and unknown
// keys are dropped. Negative delay and offset become 0, delay caps at 60000, and volume clamps to
// 0..1, even when given as a string. A numeric track_id becomes text. start_at_ms is now plus the
// delay, e.g. 1700000000000 + 60000 for a 900000 request.
TEST(SessionEvent, NormalisesWhatMembersGet) {
  const struct {
    const char* event;
    const char* relayed;  ///< compact, sorted; or the error text
  } cases[] = {
      {R"({"type":" PLAY ","track_id":"t","asset_id":"a","asset_hash":"h","relative_path":"p","delay_ms":400,)"
       R"("offset_ms":250,"loop":true,"volume":0.5,"extra":"dropped"})",
       R"({"asset_hash":"h","asset_id":"a","delay_ms":400,"loop":true,"offset_ms":250,"relative_path":"p",)"
       R"("start_at_ms":1700000000400,"track_id":"t","type":"play","volume":0.5})"},
      {R"({"type":"play","track_id":"t","delay_ms":-20,"offset_ms":-5,"volume":1.5})",
       R"({"asset_hash":"","asset_id":"","delay_ms":0,"loop":false,"offset_ms":0,"relative_path":"",)"
       R"("start_at_ms":1700000000000,"track_id":"t","type":"play","volume":1})"},
      {R"({"type":"play","track_id":7,"delay_ms":900000,"volume":"-0.2"})",
       R"({"asset_hash":"","asset_id":"","delay_ms":60000,"loop":false,"offset_ms":0,"relative_path":"",)"
       R"("start_at_ms":1700000060000,"track_id":"7","type":"play","volume":0})"},
      {R"({"type":"pause","track_id":"t","offset_ms":6000})",
       R"({"offset_ms":6000,"start_at_ms":1700000000000,"track_id":"t","type":"pause"})"},
      {R"({"type":"stop","track_id":"t","offset_ms":1})", R"({"start_at_ms":1700000000000,"track_id":"t","type":"stop"})"},
      {R"({"type":"stop_all"})", R"({"start_at_ms":1700000000000,"type":"stop_all"})"},
      {R"({"type":"volume","track_id":"t"})", "event type must be play, pause, stop or stop_all"},
      {R"({"track_id":"t"})", "event type must be play, pause, stop or stop_all"},
      {R"({"type":"play"})", "event track_id is required"},
      {R"({"type":"stop","track_id":"  "})", "event track_id is required"},
      {R"("play")", "event must be an object"},
  };
  for (const auto& c : cases) {
    auto relayed = relayedEvent(wire(c.event), kNowMs);
    // Success and failure share one column: the compact dump when accepted, the error text when
    // refused.
    EXPECT_EQ(relayed.ok() ? json::dump(*relayed) : relayed.error().message, c.relayed) << c.event;
  }
  // The length bound holds for asset_hash as for the other texts; 1025 bytes is one over.
  auto longPath = relayedEvent(json::Value{{"type", "play"}, {"track_id", "t"}, {"asset_hash", std::string(1025, 'h')}}, 0);
  ASSERT_FALSE(longPath.ok());
  EXPECT_EQ(longPath.error().message, "asset_hash is longer than 1024 bytes");
}

// Each call below starts from the same two tracks: a later pause of an unknown id still returns
// start's tracks unchanged.
TEST(SessionEvent, ChangesTheStateAsTheHostDoes) {
  SessionState start;
  start.tracks["a"] = SessionTrack{"a.mp3", "ha", "a.mp3", "play", 1000, 0, true, 0.5, 1};
  start.tracks["b"] = SessionTrack{"b.mp3", "hb", "b.mp3", "play", 2000, 0, false, 1, 1};
  start.updatedAt = 1;
  // Every accepted event stamps the state's updatedAt with the now in seconds, whatever else it
  // changes.
  auto after = [&](const char* event) {
    auto next = stateAfterEvent(start, *relayedEvent(wire(event), kNowMs), kNowMs);
    EXPECT_TRUE(next.ok());
    EXPECT_EQ(next->updatedAt, kNowSeconds);
    return *next;
  };

  // A play of an id the state lacks adds the track, with the relayed start time now + 400 ms.
  SessionState played = after(R"({"type":"play","track_id":"c","asset_id":"c.mp3","asset_hash":"hc",)"
                               R"("relative_path":"c.mp3","delay_ms":400,"offset_ms":30,"volume":0.25})");
  EXPECT_EQ(played.tracks.at("c"),
            (SessionTrack{"c.mp3", "hc", "c.mp3", "play", kNowMs + 400, 30, false, 0.25, kNowSeconds}));
  EXPECT_EQ(played.tracks.size(), 3u);

  SessionState paused = after(R"({"type":"pause","track_id":"a","offset_ms":6000})");
  // A pause keeps the asset, loop and volume, takes the event's offset and clears the start time
  // to 0.
  EXPECT_EQ(paused.tracks.at("a"), (SessionTrack{"a.mp3", "ha", "a.mp3", "pause", 0, 6000, true, 0.5, kNowSeconds}));
  // A pause of an id the state lacks leaves the tracks as they were.
  EXPECT_EQ(after(R"({"type":"pause","track_id":"zzz","offset_ms":1})").tracks, start.tracks);

  // A stop removes only its own track; stop_all below empties the map.
  SessionState stopped = after(R"({"type":"stop","track_id":"a"})");
  EXPECT_EQ(stopped.tracks.count("a"), 0u);
  EXPECT_EQ(stopped.tracks.count("b"), 1u);
  EXPECT_TRUE(after(R"({"type":"stop_all"})").tracks.empty());

  // A play that would take the state past its bound changes nothing.
  SessionState full;
  // Fills the state exactly to the 256-track bound with default tracks.
  for (int i = 0; i < 256; ++i) full.tracks["t" + std::to_string(i)] = SessionTrack{};
  // A play of a new id would make 257 tracks, so it is refused with the same message the parser
  // gives.
  auto refused = stateAfterEvent(full, *relayedEvent(wire(R"({"type":"play","track_id":"new"})"), kNowMs), kNowMs);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "state holds more than 256 tracks");
  // A play of an id already held replaces that track, keeps the count at 256 and is accepted.
  EXPECT_TRUE(stateAfterEvent(full, *relayedEvent(wire(R"({"type":"play","track_id":"t7"})"), kNowMs), kNowMs).ok());
}

}  // namespace
}  // namespace corvane::relay
