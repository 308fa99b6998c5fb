/*
 * Turns the relay's arguments into RelayOptions, and also builds the start-up log line, the
 * default connection cap and the help text. parseRelayOptions handles the flags that take no value
 * itself, then splits every other argument into a name and a value. It passes each pair to
 * applyOption, which dispatches on the name to a typed parser (integer, seconds, rate or address)
 * and writes the matching field. The first bad value stops parsing with an Error that names the
 * option and what it wants. Options not given keep the struct's defaults, and a repeated option's
 * last value wins.
 */
#include "relay/relay_options.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>

namespace corvane::relay {

namespace {

// The whole text must be a decimal integer, so "", "+5", " 5" and "12x" are refused, as is
// anything beyond int64 range. "-5" parses, and the callers apply their own bounds.
std::optional<int64_t> parseInteger(std::string_view text) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Seconds as a decimal number ("25", "0.5"), turned into milliseconds.
std::optional<std::chrono::milliseconds> parseSeconds(const std::string& text) {
  double seconds = 0;
  // from_chars also accepts "inf", "nan" and forms like "1e3", which is why isfinite is checked.
  // The 1e9 ceiling keeps seconds * 1000 well within int64 for llround. Zero is allowed here, and
  // "0.5" becomes 500 ms.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(seconds) ||
      seconds < 0 || seconds > 1e9) {
    return std::nullopt;
  }
  return std::chrono::milliseconds(std::llround(seconds * 1000));
}

// A rate per second: a finite number, 0 or more.
std::optional<double> parseRate(const std::string& text) {
  double rate = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), rate);
  // This has the same checks as parseSeconds but no upper bound. 0 passes and is the "no limit"
  // value.
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(rate) || rate < 0) {
    return std::nullopt;
  }
  return rate;
}

Status parseListen(const std::string& text, RelayOptions& options) {
  // Splitting at the last colon leaves an IPv6 address's colons in the address: "[::1]:8080" gives
  // "[::1]", stripped to "::1", and port 8080.
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return Error{"--listen wants ADDRESS:PORT, got \"" + text + "\""};
  std::string address = text.substr(0, colon);
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']') address = address.substr(1, address.size() - 2);
  auto port = parseInteger(std::string_view(text).substr(colon + 1));
  // ":80" and "[]:80" both leave an empty address and are refused. Port 0 is accepted and means
  // any free port.
  if (address.empty() || !port || *port < 0 || *port > 65535) {
    return Error{"--listen wants ADDRESS:PORT, got \"" + text + "\""};
  }
  options.listenAddress = address;
  options.listenPort = static_cast<uint16_t>(*port);
  // A null Status means success, and the caller returns only when an error is present.
  return std::nullopt;
}

Status applyOption(const std::string& name, const std::string& value, RelayOptions& options) {
  // bad builds the message from the option name and the raw value. count parses an integer and
  // refuses anything below `minimum`.
  auto bad = [&](const char* wanted) { return Error{name + " wants " + wanted + ", got \"" + value + "\""}; };
  auto count = [&](int64_t minimum) -> std::optional<int64_t> {
    auto n = parseInteger(value);
    return n && *n >= minimum ? n : std::nullopt;
  };
  TestFaults& faults = options.testFaults;
  // --listen and --redis return at once, while every other branch falls through to the final
  // success return.
  if (name == "--listen") return parseListen(value, options);
  if (name == "--redis") {
    if (value.rfind("redis://", 0) != 0) return bad("a URL redis://[:password@]host[:port][/db]");
    options.redisUrl = value;
    return std::nullopt;
  }
  // hold and retention accept 0, unlike the durations in the next branch.
  if (name == "--hold-seconds" || name == "--retention-seconds") {
    auto duration = parseSeconds(value);
    if (!duration) return bad("a number of seconds");
    (name == "--hold-seconds" ? options.hold : options.retention) = *duration;
  } else if (name == "--header-timeout-seconds" || name == "--body-timeout-seconds" ||
             name == "--idle-timeout-seconds" || name == "--session-expiry-seconds" ||
             name == "--session-suspend-seconds" || name == "--session-member-seconds") {
    auto duration = parseSeconds(value);
    // Checking count() <= 0 also refuses values that round to 0 ms, such as "0.0004".
    if (!duration || duration->count() <= 0) return bad("a positive number of seconds");
    (name == "--header-timeout-seconds"   ? options.headerTimeout
     : name == "--body-timeout-seconds"   ? options.bodyTimeout
     : name == "--idle-timeout-seconds"   ? options.idleTimeout
     : name == "--session-expiry-seconds" ? options.sessionExpiry
     : name == "--session-suspend-seconds" ? options.sessionSuspend
                                           : options.sessionMemberWindow) = *duration;
  } else if (name == "--client-posts-per-second" || name == "--service-calls-per-second") {
    auto rate = parseRate(value);
    if (!rate) {
      return bad(name == "--client-posts-per-second" ? "a number of posts per second (0: no limit)"
                                                     : "a number of calls per second (0: no limit)");
    }
    (name == "--client-posts-per-second" ? options.clientPostsPerSecond : options.serviceCallsPerSecond) = *rate;
  } else if (name == "--max-answer-bytes") {
    auto n = count(1);
    // The 8388608 in the message is kMaxAnswerBytesCeiling written out, so the two must change
    // together.
    if (!n || *n > static_cast<int64_t>(kMaxAnswerBytesCeiling)) return bad("a whole number from 1 to 8388608");
    options.maxAnswerBytes = static_cast<size_t>(*n);
  } else if (name == "--max-events" || name == "--max-batch" || name == "--max-payload-bytes" ||
             name == "--max-store-bytes" || name == "--client-share-bytes" || name == "--client-share-events" ||
             name == "--max-connections" || name == "--max-sessions") {
    auto n = count(1);
    if (!n) return bad("a positive whole number");
    // maxConnections is the fallback of this chain, so any name in the condition that the chain
    // does not match is written into maxConnections.
    size_t& field = name == "--max-events"          ? options.maxEvents
                    : name == "--max-batch"         ? options.maxBatch
                    : name == "--max-payload-bytes" ? options.maxPayloadBytes
                    : name == "--max-store-bytes"   ? options.maxStoreBytes
                    : name == "--client-share-bytes" ? options.clientShareBytes
                    : name == "--client-share-events" ? options.clientShareEvents
                    : name == "--max-sessions"      ? options.maxSessions
                                                      : options.maxConnections;
    field = static_cast<size_t>(*n);
  } else if (name == "--test-delay-ms") {
    auto n = count(0);
    if (!n) return bad("a whole number of milliseconds");
    faults.delay = std::chrono::milliseconds(*n);
  } else if (name == "--test-fail-status") {
    // count(200) together with the 599 check limits the status to 200 through 599.
    auto n = count(200);
    if (!n || *n > 599) return bad("an HTTP status from 200 to 599");
    faults.failStatus = static_cast<unsigned>(*n);
  } else if (name == "--test-fail-body") {
    faults.failBody = value;
  } else if (name == "--test-fail-count") {
    auto n = count(0);
    if (!n) return bad("a whole number");
    // A failCount of 0 is accepted.
    faults.failCount = *n;
  } else if (name == "--test-endpoints") {
    if (value != "send" && value != "receive" && value != "both") return bad("send, receive or both");
    // "both" sets both flags, "send" sets only onSend and "receive" sets only onReceive.
    faults.onSend = value != "receive";
    faults.onReceive = value != "send";
  } else {
    // Any name not handled above ends parsing, including one written with "=".
    return Error{"unknown option " + name + " (see --help)"};
  }
  return std::nullopt;
}

}  // namespace

Result<RelayOptions> parseRelayOptions(const std::vector<std::string>& args) {
  RelayOptions options;
  // This records whether a failure detail was given, so the check after the loop works whatever
  // order the options came in.
  bool failureDetailGiven = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    // These flags are matched before the split on '=', so "--help=x" splits to "--help" and is
    // rejected as an unknown option.
    if (name == "--help" || name == "-h") {
      options.help = true;
      continue;
    }
    if (name == "--version") {
      options.version = true;
      continue;
    }
    if (name == "--test-html-error") {
      options.testFaults.htmlError = true;
      continue;
    }
    if (name == "--test-no-post-clock") {
      options.testFaults.noPostClock = true;
      continue;
    }
    if (name == "--test-fail-keep-answer") {
      options.testFaults.keepAnswer = true;
      failureDetailGiven = true;
      continue;
    }
    std::string value;
    // The split is at the first '=', so "--test-fail-body=a=b" gets the value "a=b". The value may
    // be empty, as in "--redis=", and the option's own check then decides.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    } else if (name.rfind("--", 0) == 0 && i + 1 < args.size()) {
      value = args[++i];
    } else {
      // A trailing "--name" with nothing after it "needs a value", and any argument not starting
      // with "--" (for example "-x") is unexpected.
      return Error{name.rfind("--", 0) == 0 ? name + " needs a value" : "unexpected argument \"" + name + "\""};
    }
    if (name == "--test-fail-body" || name == "--test-fail-count") failureDetailGiven = true;
    if (auto err = applyOption(name, value, options)) return *err;
  }
  // A failure body, count or keep-answer is refused unless TestFaults::failing() reports a failing
  // mode, which the message ties to --test-fail-status or --test-html-error.
  if (failureDetailGiven && !options.testFaults.failing()) {
    return Error{"--test-fail-body, --test-fail-count and --test-fail-keep-answer need --test-fail-status or "
                 "--test-html-error"};
  }
  return options;
}

std::string startupLine(const RelayOptions& o, const std::string& storage) {
  // Milliseconds are printed as decimal seconds, so 25000 prints as "25" and 500 as "0.5".
  auto seconds = [](std::chrono::milliseconds d) { return fmt::format("{}", d.count() / 1000.0); };
  const TestFaults& f = o.testFaults;
  return fmt::format(
      "corvane-relay: starting listen={}:{} storage={} hold_seconds={} retention_seconds={} max_events={} "
      "max_batch={} max_payload_bytes={} max_store_bytes={} client_share_bytes={} client_share_events={} "
      "client_posts_per_second={} max_answer_bytes={} max_connections={} header_timeout_seconds={} "
      "body_timeout_seconds={} idle_timeout_seconds={} service_calls_per_second={} session_expiry_seconds={} "
      "session_suspend_seconds={} session_member_seconds={} max_sessions={} test_faults={}",
      o.listenAddress, o.listenPort, storage, seconds(o.hold), seconds(o.retention), o.maxEvents, o.maxBatch,
      o.maxPayloadBytes, o.maxStoreBytes, o.clientShareBytes, o.clientShareEvents, o.clientPostsPerSecond,
      o.maxAnswerBytes, o.maxConnections, seconds(o.headerTimeout), seconds(o.bodyTimeout), seconds(o.idleTimeout),
      o.serviceCallsPerSecond, seconds(o.sessionExpiry), seconds(o.sessionSuspend), seconds(o.sessionMemberWindow),
      o.maxSessions, f.active() ? "on" : "off");
}

size_t defaultMaxConnections(uint64_t openFileLimit) {
  // The reserve is an eighth of the limit, clamped to 32..256. A limit of 1024 gives 1024 - 128 =
  // 896, and 65536 gives 65536 - 256 = 65280. A limit of 100 reserves 32 and gives 68.
  uint64_t reserve = std::clamp<uint64_t>(openFileLimit / 8, 32, 256);
  // When the limit is no more than twice the reserve, half the limit is used instead, with at
  // least 1. So 50 gives 25, and 1 or 0 give 1.
  return static_cast<size_t>(openFileLimit > 2 * reserve ? openFileLimit - reserve : std::max<uint64_t>(openFileLimit / 2, 1));
}

std::string relayUsage() {
  // The defaults and ranges described in this text are written by hand. They must be kept in step
  // with RelayOptions's initializers and the checks in applyOption.
  return R"(Usage: corvane-relay [OPTIONS]

The Corvane relay server: clients post messages to /trailmakers/corvane/send.php and
long-poll /trailmakers/corvane/receive.php for the events meant for them.

Options:
  --listen ADDR:PORT          address to listen on (default 127.0.0.1:38474; port 0 picks
                              a free port). The chosen address is printed on standard
                              output as "corvane-relay: listening on ADDR:PORT".
  --hold-seconds S            how long a poll with nothing to deliver is held open
                              (default 25; clients give up after 30)
  --retention-seconds S       events older than this are dropped (default 600)
  --max-events N              events kept at most, all clients together (default 10000)
  --max-batch N               events in one poll answer at most (default 100)
  --max-payload-bytes N       largest json_payload accepted (default 1048576)
  --max-store-bytes N         bytes of events kept at most, all clients together; the
                              oldest go beyond it (default 268435456, 256 MiB)
  --client-share-bytes N      bytes of kept events one client's posts may take up; a post
                              beyond it is refused with 429 until older events expire
                              (default 16777216, 16 MiB; at most --max-store-bytes)
  --client-share-events N     events one client's posts may keep, likewise (default 1000;
                              at most --max-events)
  --client-posts-per-second R posts one client may make per second, with bursts of twice
                              that; more are refused with 429 "Rate limit exceeded"
                              (default 50; 0: no limit)
  --max-answer-bytes N        bytes of events in one poll answer at most; an answer always
                              carries at least one event (default and most 8388608, 8 MiB)
  --max-connections N         connections open at once at most; beyond it the connection
                              idle the longest is closed, or the new one is answered 503
                              (default and most: the open file limit, raised to its hard
                              limit at start, less an eighth of it, 32 to 256)
  --header-timeout-seconds S  a request header must arrive whole within this (default 10)
  --body-timeout-seconds S    a request body must arrive whole within this after its header
                              (default 30)
  --idle-timeout-seconds S    a kept-alive connection with no new request for this long is
                              closed (default 60)
  --redis URL                 keep events and sessions in Redis
                              (redis://[:password@]host[:port][/db]) instead of in memory:
                              several relays on one Redis serve the same clients and
                              sessions, and a restarted relay loses nothing. Each stream
                              (everyone's, each client's) keeps at most --max-events;
                              --max-store-bytes is the memory store's bound (give Redis a
                              maxmemory of its own). Each client's post and service-call
                              rates are counted in Redis too, one rate across all relays.

Synced audio sessions (the "corvane.audio_session.*" services):
  --service-calls-per-second R  service calls one client may make per second, with bursts
                              of twice that; more are answered "Rate limit exceeded" with
                              "retry_after_seconds" (default 20; 0: no limit)
  --session-expiry-seconds S  a session whose host sent no heartbeat for this long expires
                              (default 45; the daemon sends one every 8 to 10 s)
  --session-suspend-seconds S a session its host suspended stays reclaimable by it for this
                              long; joins meanwhile answer "host offline" (default 120)
  --session-member-seconds S  a member that did not join again for this long stops counting
                              and gets no more events (default 30; members re-join every 10 s)
  --max-sessions N            live and suspended sessions at most, all hosts together
                              (default 1000; one host at most 16)

  --help                      this text
  --version                   print the version and exit

Test options (off by default; for driving clients' failure paths, never in service):
  --test-delay-ms N           every send/receive answer waits N ms before it is written
  --test-fail-status CODE     send/receive are answered with CODE and the failure body
  --test-fail-body TEXT       the failure body (default "Injected failure")
  --test-html-error           send/receive are answered with a proxy's 502 HTML page
                              (the status of --test-fail-status when given)
  --test-fail-keep-answer     failing requests are still served; only their status is
                              replaced (e.g. a 500 whose body is a valid envelope)
  --test-fail-count N         only the first N send/receive requests fail
  --test-endpoints WHICH      send, receive or both (default): where the test options act
  --test-no-post-clock        send answers leave out "server_now_ms", as relays before it
                              did (clients then estimate the relay's clock one way only)

Signals: SIGINT and SIGTERM stop the relay (exit status 0).
)";
}

}  // namespace corvane::relay
