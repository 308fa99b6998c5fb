// Synced-session figures of two real daemons and the real corvane-relay:
//  - synced start skew: the host's mod plays a file whose beep lies 200 ms in; the host
//    plays into the left channel of one recording and the member into the right, so
//    the two onsets of each play are compared on one clock (goal p50 <= 2 ms, p99 <= 5 ms);
//  - the same skew with the member far from the relay (a delaying proxy between them:
//    0, 20, 50, 100 ms each way and 50 ± 15 ms), with the relay clock estimated from
//    round trips beside the one-way estimate of a relay that does not stamp its send
//    answers ("--test-no-post-clock"), measured in the same run;
//  - start-up with 20 mods holding 200 MP3 files: time until the first status heartbeat
//    reaches a mod, RSS and thread count once started (goal RSS <= 64 MB), then the RSS
//    while one mod plays a 10-minute song (goal: 64 MB + the song's decoded part);
//  - hashing throughput of the asset index against `sha256sum` of the same files,
//    measured side by side (goal >= 0.8x).
// Prints one "name value unit" line per figure, "goal_..." lines and "..._ratio" lines.
//
//   session_bench [--plays N] [--distance-plays N] [--only-distance] [--only-startup]
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_figures.h"
#include "child_process.h"
#include "delaying_proxy.h"
#include "session_player.h"
#include "sessions/asset_index.h"
#include "split_sink.h"
#include "relay_process.h"

namespace {

using corvane::bench::figure;
using corvane::bench::percentile;
using corvane::bench::ratio;

using namespace std::chrono_literals;
using namespace corvane;
using namespace corvane::testing;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;


double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// ---- synced start skew ----

void measureSkew(int plays) {
  if (!std::getenv("PULSE_SERVER")) {
    std::fprintf(stderr, "skew: no PulseAudio server (eval \"$(scripts/start-pulseaudio)\")\n");
    return;
  }
  SplitSink sink;
  if (!sink.ok()) {
    std::fprintf(stderr, "skew: could not load the split sink\n");
    return;
  }
  RelayProcess relay({"--client-share-events", "1000000", "--client-posts-per-second", "0"});
  SessionPlayer host(relay.baseUrl());
  SessionPlayer member(relay.baseUrl());
  host.start(sink.left());
  member.start(sink.right());

  host.sendSync(R"("action":"stop_all")");
  std::string code;
  waitUntil([&] { return !(code = host.hostedCode()).empty(); }, 20s);
  member.choose("client", code);
  bool joined = waitUntil([&] { return member.joinedCode() == code; }, 20s) &&
                waitUntil([&] { return host.connectedClients() >= 1; }, 30s);
  if (!joined) {
    std::fprintf(stderr, "skew: the member did not join %s\n", code.c_str());
    return;
  }

  SinkRecording recording(sink.monitor());
  recording.started();
  for (int i = 0; i < plays; ++i) {
    // 800 ms into the file: the beep at 1 s comes 200 ms after the start.
    host.sendSync(R"("action":"play","id":"b","path":"music/beeps.mp3","offsetMs":800)");
    std::this_thread::sleep_for(900ms);
    host.sendSync(R"("action":"stop","id":"b")");
    std::this_thread::sleep_for(300ms);
  }
  auto heard = recording.finish();
  auto left = onsetsMs(heard, 0);
  auto right = onsetsMs(heard, 1);
  std::vector<double> skews;
  for (double at : left) {
    double nearest = 1e9;
    for (double other : right) nearest = std::min(nearest, std::abs(other - at));
    if (nearest < 500) skews.push_back(nearest);
  }
  figure("synced_plays_heard_by_host", static_cast<double>(left.size()), "plays");
  figure("synced_plays_heard_by_both", static_cast<double>(skews.size()), "plays");
  const double p50 = percentile(skews, 50), p99 = percentile(skews, 99);
  figure("synced_start_skew_p50", p50, "ms");
  figure("synced_start_skew_p99", p99, "ms");
  figure("synced_start_skew_max", percentile(skews, 100), "ms");
  ratio("synced_start_skew_p50_vs_goal", p50, 2);
  ratio("synced_start_skew_p99_vs_goal", p99, 5);
  host.stop();
  member.stop();
}

// ---- synced start skew with the member far from the relay ----

struct SkewFigures {
  size_t heard = 0;
  double p50 = -1;     // member onset minus host onset, signed
  double p90abs = -1;  // of the size of the difference
};

/// One fresh relay, host and member (fresh clocks); `plays` synced plays recorded.
SkewFigures skewAtDistance(const SplitSink& sink, ProxyDelays delays, bool relayStampsPosts, int plays) {
  std::vector<std::string> relayArgs{"--client-share-events", "1000000", "--client-posts-per-second", "0"};
  if (!relayStampsPosts) relayArgs.push_back("--test-no-post-clock");
  RelayProcess relay(relayArgs);
  DelayingProxy proxy(relay.port(), delays);
  SessionPlayer host(relay.baseUrl());
  SessionPlayer member(proxy.baseUrl());
  host.start(sink.left());
  member.start(sink.right());
  SkewFigures figures;
  host.sendSync(R"("action":"stop_all")");
  std::string code;
  waitUntil([&] { return !(code = host.hostedCode()).empty(); }, 20s);
  member.choose("client", code);
  if (!waitUntil([&] { return member.joinedCode() == code; }, 30s) ||
      !waitUntil([&] { return host.connectedClients() >= 1; }, 30s)) {
    std::fprintf(stderr, "skew: the member did not join %s\n", code.c_str());
    return figures;
  }
  SinkRecording recording(sink.monitor());
  recording.started();
  for (int i = 0; i < plays; ++i) {
    host.sendSync(R"("action":"play","id":"b","path":"music/beeps.mp3","offsetMs":800)");
    std::this_thread::sleep_for(900ms + 2 * delays.down);
    host.sendSync(R"("action":"stop","id":"b")");
    std::this_thread::sleep_for(300ms + 2 * delays.down);
  }
  auto heard = recording.finish();
  auto left = onsetsMs(heard, 0);
  auto right = onsetsMs(heard, 1);
  std::vector<double> skews, sizes;
  for (double at : left) {
    double nearest = 1e9;
    for (double other : right) {
      if (std::abs(other - at) < std::abs(nearest)) nearest = other - at;
    }
    if (std::abs(nearest) < 500) {
      skews.push_back(nearest);
      sizes.push_back(std::abs(nearest));
    }
  }
  figures.heard = skews.size();
  figures.p50 = percentile(skews, 50);
  figures.p90abs = percentile(sizes, 90);
  host.stop();
  member.stop();
  return figures;
}

void measureDistanceSkew(int plays) {
  if (!std::getenv("PULSE_SERVER")) {
    std::fprintf(stderr, "distance skew: no PulseAudio server\n");
    return;
  }
  SplitSink sink;
  if (!sink.ok()) {
    std::fprintf(stderr, "distance skew: could not load the split sink\n");
    return;
  }
  struct Row {
    const char* name;
    ProxyDelays delays;
    double goalP50, goalP90;
  } rows[] = {
      {"0ms", {0ms, 0ms, 0ms}, 1, 5},
      {"20ms", {20ms, 20ms, 0ms}, 2, 5},
      {"50ms", {50ms, 50ms, 0ms}, 2, 5},
      {"100ms", {100ms, 100ms, 0ms}, 2, 5},
      {"50ms_jitter15ms", {50ms, 50ms, 15ms}, 5, 10},
  };
  std::printf("# member one-way delay | estimator | plays heard | skew p50 (ms, member - host) | |skew| p90 (ms)\n");
  for (const Row& row : rows) {
    for (bool roundTrips : {false, true}) {
      const SkewFigures f = skewAtDistance(sink, row.delays, roundTrips, plays);
      const std::string name = std::string("distance_") + row.name + (roundTrips ? "_round_trip" : "_one_way");
      figure(name + "_plays_heard", static_cast<double>(f.heard), "plays");
      figure(name + "_skew_p50", f.p50, "ms");
      figure(name + "_skew_abs_p90", f.p90abs, "ms");
      if (roundTrips) {
        ratio(name + "_skew_p50_vs_goal", std::abs(f.p50), row.goalP50);
        ratio(name + "_skew_abs_p90_vs_goal", f.p90abs, row.goalP90);
      }
    }
  }
}

// ---- start-up with many files ----

// A copy of the beeps fixture made unique by an ID3v1 tag (decoders skip it), so every
// file has its own hash as a real library would.
std::vector<std::string> fillMods(const std::vector<MonitoredMod>& mods, int filesPerMod) {
  const std::string beeps = readText(kBeepsFixture);
  std::vector<std::string> paths;
  for (size_t m = 0; m < mods.size(); ++m) {
    const fs::path music = fs::path(mods[m].ModRootPath) / "data_static" / "music";
    fs::create_directories(music);
    ::chmod(music.c_str(), 0755);
    for (int f = 0; f < filesPerMod; ++f) {
      std::string tag(128, '\0');
      tag.replace(0, 3, "TAG");
      const std::string title = "mod" + std::to_string(m) + "file" + std::to_string(f);
      tag.replace(3, title.size(), title);
      const std::string path = (music / ("track" + std::to_string(f) + ".mp3")).string();
      writeText(path, beeps + tag);
      ::chmod(path.c_str(), 0644);
      paths.push_back(path);
    }
  }
  return paths;
}

struct ProcStatus {
  double rssMb = 0;
  double peakRssMb = 0;
  int threads = 0;
};

ProcStatus readProcStatus(pid_t pid) {
  ProcStatus status;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    auto value = [&] { return std::atof(line.c_str() + line.find(':') + 1); };
    if (line.rfind("VmRSS:", 0) == 0) status.rssMb = value() / 1024;
    if (line.rfind("VmHWM:", 0) == 0) status.peakRssMb = value() / 1024;
    if (line.rfind("Threads:", 0) == 0) status.threads = static_cast<int>(value());
  }
  return status;
}

// A 10-minute tone as one mod's song, for the memory a long play takes.
std::string addLongSong(const MonitoredMod& mod) {
  const fs::path path = fs::path(mod.ModRootPath) / "data_static" / "songs" / "long.mp3";
  fs::create_directories(path.parent_path());
  const std::string command = "ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=44100:duration=600 "
                              "-ac 2 -c:a libmp3lame -b:a 128k '" + path.string() + "'";
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "ffmpeg could not make the 10-minute song\n");
  ::chmod(path.c_str(), 0644);
  return path.string();
}

// The daemon's memory: after start-up with 20 mods of 200 MP3 files (nothing is decoded
// ahead any more), then while one mod plays a 10-minute song, which decodes as it plays
// and whose decoded part is all that comes on top (at most the whole song, 105.8 MB).
void measureStartup() {
  RelayProcess relay({"--client-share-events", "1000000", "--client-posts-per-second", "0"});
  SessionPlayer player(relay.baseUrl());
  // 20 mods of 10 files each: the three of the fake install grown by copies.
  const fs::path modsDir = fs::path(player.install.gameDir) / "mods";
  const MonitoredMod first = player.install.mods[0];
  for (size_t i = 1; i < player.install.mods.size(); ++i) fs::remove_all(player.install.mods[i].ModRootPath);
  player.install.mods.resize(1);
  for (int i = 1; i < 20; ++i) {
    const std::string name = "Mod" + std::to_string(i);
    fs::copy(first.ModRootPath, modsDir / name, fs::copy_options::recursive);
    fs::permissions(modsDir / name / "data_dynamic", fs::perms::all);
    player.install.mods.push_back({name, (modsDir / name).string(), (modsDir / name / "data_dynamic").string()});
  }
  for (const auto& mod : player.install.mods) fs::remove_all(fs::path(mod.ModRootPath) / "data_static" / "music");
  auto files = fillMods(player.install.mods, 10);
  uintmax_t bytes = 0;
  for (const auto& path : files) bytes += fs::file_size(path);
  figure("startup_files", static_cast<double>(files.size()), "files");
  figure("startup_audio_minutes", static_cast<double>(files.size()) * 8 / 60, "min");
  const MonitoredMod& songMod = player.install.mods[0];
  addLongSong(songMod);

  const auto start = Clock::now();
  // Sound goes to the benchmark's own server when there is one (bench/run starts it).
  std::map<std::string, std::string> env = {{"PULSE_SERVER", "unix:/nonexistent"}};
  if (const char* server = std::getenv("PULSE_SERVER")) env["PULSE_SERVER"] = server;
  if (const char* conf = std::getenv("PULSE_CLIENTCONFIG")) env["PULSE_CLIENTCONFIG"] = conf;
  auto process = player.daemon.start(player.install.home, env);
  const std::string inbox = songMod.DynamicDataPath + "/inbox.json";
  ProcStatus peak;
  double firstHeartbeat = -1;
  while (secondsSince(start) < 30) {
    ProcStatus now = readProcStatus(process->pid());
    peak.peakRssMb = std::max(peak.peakRssMb, now.peakRssMb);
    peak.threads = std::max(peak.threads, now.threads);
    if (firstHeartbeat < 0 && contains(readText(inbox), "corvane_status")) firstHeartbeat = secondsSince(start);
    // Give it a few seconds to settle after the first heartbeat.
    if (firstHeartbeat >= 0 && secondsSince(start) > firstHeartbeat + 5) break;
    std::this_thread::sleep_for(20ms);
  }
  const ProcStatus settled = readProcStatus(process->pid());
  constexpr double kGoalMb = 64;
  figure("startup_to_first_heartbeat", firstHeartbeat * 1000, "ms");
  figure("startup_rss", settled.rssMb, "MB");
  figure("startup_peak_rss", peak.peakRssMb, "MB");
  figure("startup_peak_threads", peak.threads, "threads");
  figure("goal_startup_rss", kGoalMb, "MB");
  ratio("startup_rss_vs_goal", settled.rssMb, kGoalMb);
  ratio("startup_peak_rss_vs_goal", peak.peakRssMb, kGoalMb);

  // One mod plays the 10-minute song; its decoded part is what may come on top.
  const std::string staging = songMod.DynamicDataPath + "/outbox.json.mod";
  writeText(staging, R"([{"channel":"audio_command","action":"play","id":"long","path":"songs/long.mp3",)"
                     R"("req_id":"r-long","sessionId":"s-bench"}])");
  std::rename(staging.c_str(), (songMod.DynamicDataPath + "/outbox.json").c_str());
  const auto playStart = Clock::now();
  double playingPeakMb = 0;
  while (secondsSince(playStart) < 10) {
    playingPeakMb = std::max(playingPeakMb, readProcStatus(process->pid()).rssMb);
    std::this_thread::sleep_for(20ms);
  }
  const bool played = contains(readText(inbox), "r-long");
  constexpr double kSongMb = 600.0 * 44100 * 4 / 1e6;
  figure("play_10min_answered", played ? 1 : 0, "bool");
  figure("play_10min_rss_peak", playingPeakMb, "MB");
  figure("play_10min_decoded_at_most", kSongMb, "MB");
  figure("goal_play_10min_rss", kGoalMb + kSongMb, "MB");
  ratio("play_10min_rss_vs_goal", playingPeakMb, kGoalMb + kSongMb);
  ratio("play_10min_rss_above_startup_vs_song", playingPeakMb - settled.rssMb, kSongMb);
  process->signal(SIGTERM);
  process->waitExit(20s);

  // Hashing: the asset index's streamed SHA-256 against sha256sum, same files, same run.
  auto hashStart = Clock::now();
  for (const auto& path : files) (void)hashFileSHA256(path);
  const double oursSeconds = secondsSince(hashStart);
  std::string command = "sha256sum";
  for (const auto& path : files) command += " '" + path + "'";
  command += " >/dev/null";
  auto referenceStart = Clock::now();
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "sha256sum failed\n");
  const double referenceSeconds = secondsSince(referenceStart);
  const double mb = static_cast<double>(bytes) / 1e6;
  figure("hash_small_files_throughput", mb / oursSeconds, "MB/s");
  figure("reference_sha256sum_small_files_throughput", mb / referenceSeconds, "MB/s");
  ratio("hash_small_files_vs_sha256sum", referenceSeconds / oursSeconds, 1);

  // And on one large file, where process start-up no longer hides the difference.
  TempDir big;
  const std::string bigPath = big / "big.bin";
  {
    std::ofstream out(bigPath, std::ios::binary);
    std::string block(1 << 20, 'x');
    for (int i = 0; i < 512; ++i) {
      block[0] = static_cast<char>(i);
      out << block;
    }
  }
  hashStart = Clock::now();
  (void)hashFileSHA256(bigPath);
  const double oursBig = secondsSince(hashStart);
  referenceStart = Clock::now();
  if (std::system(("sha256sum '" + bigPath + "' >/dev/null").c_str()) != 0) std::fprintf(stderr, "sha256sum failed\n");
  const double referenceBig = secondsSince(referenceStart);
  figure("hash_512MiB_throughput", 536.870912 / oursBig, "MB/s");
  figure("reference_sha256sum_512MiB_throughput", 536.870912 / referenceBig, "MB/s");
  figure("goal_hash_vs_sha256sum", 0.8, "x");
  ratio("hash_512MiB_vs_sha256sum", referenceBig / oursBig, 1);
}

}  // namespace

int main(int argc, char** argv) {
  int plays = 24;
  int distancePlays = 16;
  bool onlyDistance = false;
  bool onlyStartup = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--only-distance") onlyDistance = true;
    if (arg == "--only-startup") onlyStartup = true;
    if (i + 1 < argc && arg == "--plays") plays = std::atoi(argv[++i]);
    else if (i + 1 < argc && arg == "--distance-plays") distancePlays = std::atoi(argv[++i]);
  }
  if (onlyStartup) {
    measureStartup();
    return 0;
  }
  if (!onlyDistance) {
    figure("goal_synced_start_skew_p50", 2, "ms");
    figure("goal_synced_start_skew_p99", 5, "ms");
    measureSkew(plays);
  }
  measureDistanceSkew(distancePlays);
  if (!onlyDistance) measureStartup();
  return 0;
}
