#include "relay/relay_options.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>

namespace corvane::relay {

namespace {

std::optional<int64_t> parseInteger(std::string_view text) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Seconds as a decimal number ("25", "0.5"), turned into milliseconds.
std::optional<std::chrono::milliseconds> parseSeconds(const std::string& text) {
  double seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(seconds) ||
      seconds < 0 || seconds > 1e9) {
    return std::nullopt;
  }
  return std::chrono::milliseconds(std::llround(seconds * 1000));
}

Status parseListen(const std::string& text, RelayOptions& options) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return Error{"--listen wants ADDRESS:PORT, got \"" + text + "\""};
  std::string address = text.substr(0, colon);
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']') address = address.substr(1, address.size() - 2);
  auto port = parseInteger(std::string_view(text).substr(colon + 1));
  if (address.empty() || !port || *port < 0 || *port > 65535) {
    return Error{"--listen wants ADDRESS:PORT, got \"" + text + "\""};
  }
  options.listenAddress = address;
  options.listenPort = static_cast<uint16_t>(*port);
  return std::nullopt;
}

Status applyOption(const std::string& name, const std::string& value, RelayOptions& options) {
  auto bad = [&](const char* wanted) { return Error{name + " wants " + wanted + ", got \"" + value + "\""}; };
  auto count = [&](int64_t minimum) -> std::optional<int64_t> {
    auto n = parseInteger(value);
    return n && *n >= minimum ? n : std::nullopt;
  };
  TestFaults& faults = options.testFaults;
  if (name == "--listen") return parseListen(value, options);
  if (name == "--hold-seconds" || name == "--retention-seconds") {
    auto duration = parseSeconds(value);
    if (!duration) return bad("a number of seconds");
    (name == "--hold-seconds" ? options.hold : options.retention) = *duration;
  } else if (name == "--max-events" || name == "--max-batch" || name == "--max-payload-bytes") {
    auto n = count(1);
    if (!n) return bad("a positive whole number");
    (name == "--max-events" ? options.maxEvents : name == "--max-batch" ? options.maxBatch : options.maxPayloadBytes) =
        static_cast<size_t>(*n);
  } else if (name == "--test-delay-ms") {
    auto n = count(0);
    if (!n) return bad("a whole number of milliseconds");
    faults.delay = std::chrono::milliseconds(*n);
  } else if (name == "--test-fail-status") {
    auto n = count(200);
    if (!n || *n > 599) return bad("an HTTP status from 200 to 599");
    faults.failStatus = static_cast<unsigned>(*n);
  } else if (name == "--test-fail-body") {
    faults.failBody = value;
  } else if (name == "--test-fail-count") {
    auto n = count(0);
    if (!n) return bad("a whole number");
    faults.failCount = *n;
  } else if (name == "--test-endpoints") {
    if (value != "send" && value != "receive" && value != "both") return bad("send, receive or both");
    faults.onSend = value != "receive";
    faults.onReceive = value != "send";
  } else {
    return Error{"unknown option " + name + " (see --help)"};
  }
  return std::nullopt;
}

}  // namespace

Result<RelayOptions> parseRelayOptions(const std::vector<std::string>& args) {
  RelayOptions options;
  bool failureDetailGiven = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    if (name == "--help" || name == "-h") {
      options.help = true;
      continue;
    }
    if (name == "--test-html-error") {
      options.testFaults.htmlError = true;
      continue;
    }
    if (name == "--test-fail-keep-answer") {
      options.testFaults.keepAnswer = true;
      failureDetailGiven = true;
      continue;
    }
    std::string value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    } else if (name.rfind("--", 0) == 0 && i + 1 < args.size()) {
      value = args[++i];
    } else {
      return Error{name.rfind("--", 0) == 0 ? name + " needs a value" : "unexpected argument \"" + name + "\""};
    }
    if (name == "--test-fail-body" || name == "--test-fail-count") failureDetailGiven = true;
    if (auto err = applyOption(name, value, options)) return *err;
  }
  if (failureDetailGiven && !options.testFaults.failing()) {
    return Error{"--test-fail-body, --test-fail-count and --test-fail-keep-answer need --test-fail-status or "
                 "--test-html-error"};
  }
  return options;
}

std::string relayUsage() {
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
  --help                      this text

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

Signals: SIGINT and SIGTERM stop the relay (exit status 0).
)";
}

}  // namespace corvane::relay
