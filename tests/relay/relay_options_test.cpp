// The operator's command line.
#include "relay/relay_options.h"

#include <gtest/gtest.h>

namespace corvane::relay {
namespace {

using namespace std::chrono_literals;

// Wraps parseRelayOptions so each test can pass a braced list. The list holds options only, with
// no program name, and an empty list yields the defaults.
Result<RelayOptions> parse(std::vector<std::string> args) { return parseRelayOptions(args); }

TEST(RelayOptions, DefaultsServeTheDaemon) {
  auto options = parse({});
  ASSERT_TRUE(options.ok());
  EXPECT_EQ(options->listenAddress, "127.0.0.1");
  EXPECT_EQ(options->listenPort, 38474);
  EXPECT_LT(options->hold, 30s);  // the daemon gives up on a poll after 30 s
  EXPECT_FALSE(options->testFaults.active());
}

TEST(RelayOptions, VersionIsAFlagOfItsOwn) {
  auto plain = parse({});
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain->version);
  auto version = parse({"--version"});
  ASSERT_TRUE(version.ok());
  EXPECT_TRUE(version->version);
  EXPECT_FALSE(version->help);
  // The usage text puts --version at the start of its own line, indented by two spaces.
  EXPECT_NE(relayUsage().find("\n  --version "), std::string::npos);
}

TEST(RelayOptions, RedisIsChosenByItsUrlAndNamedInTheStartUpLine) {
  auto memory = parse({});
  ASSERT_TRUE(memory.ok());
  EXPECT_EQ(memory->redisUrl, "");
  // The full URL form, with password, port and database number, is kept exactly as written.
  auto redis = parse({"--redis", "redis://:pw@cache:6380/2"});
  ASSERT_TRUE(redis.ok());
  EXPECT_EQ(redis->redisUrl, "redis://:pw@cache:6380/2");
  // The "=" spelling is checked too. A URL with any other scheme is refused, and the message
  // quotes the value that was given.
  auto wrong = parse({"--redis=http://cache"});
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message,
            "--redis wants a URL redis://[:password@]host[:port][/db], got \"http://cache\"");
  // rfind(prefix, 0) == 0 is a starts-with test. It checks that the default start-up line shows
  // port 38474, hold 25 s, retention 600 s and 10000 events, in that order.
  EXPECT_EQ(startupLine(*memory, "memory").rfind("corvane-relay: starting listen=127.0.0.1:38474 storage=memory "
                                                 "hold_seconds=25 retention_seconds=600 max_events=10000 ",
                                                 0),
            0u)
      << startupLine(*memory, "memory");
}

TEST(RelayOptions, ReadsEveryOptionInBothSpellings) {
  // Mixes "--name value" with "--name=value". The bracketed "[::1]:0" must split into the address
  // ::1 and port 0. --test-fail-body takes the next argument even though that argument starts with
  // "--".
  auto options = parse({"--listen", "[::1]:0", "--hold-seconds=0.25", "--retention-seconds", "2",
                        "--max-events", "5", "--max-batch=3", "--max-payload-bytes", "100", "--test-delay-ms", "40",
                        "--test-fail-status", "500", "--test-fail-body", "--not an option--", "--test-fail-count=2",
                        "--test-fail-keep-answer", "--test-endpoints", "receive"});
  ASSERT_TRUE(options.ok()) << options.error().message;
  EXPECT_EQ(options->listenAddress, "::1");
  EXPECT_EQ(options->listenPort, 0);
  // Seconds options accept fractions: 0.25 becomes 250ms, and the whole number 2 for retention
  // becomes 2000ms.
  EXPECT_EQ(options->hold, 250ms);
  EXPECT_EQ(options->retention, 2000ms);
  EXPECT_EQ(options->maxEvents, 5u);
  EXPECT_EQ(options->maxBatch, 3u);
  EXPECT_EQ(options->maxPayloadBytes, 100u);
  const TestFaults& faults = options->testFaults;
  EXPECT_EQ(faults.delay, 40ms);
  EXPECT_EQ(faults.failStatus, 500u);
  EXPECT_EQ(faults.failBody, "--not an option--");
  EXPECT_EQ(faults.failCount, 2);
  EXPECT_TRUE(faults.keepAnswer);
  // --test-endpoints receive turns on faults for receive only, so onSend stays false.
  EXPECT_FALSE(faults.onSend);
  EXPECT_TRUE(faults.onReceive);
}

// Each case must be refused, and its message must contain the given text. The cases include: a
// listen address with no port or an empty host, port 70000, negative or non-numeric hold, zero
// events, a fractional batch, a value missing at the end, fail statuses 99 and 600, an unknown
// option and a bare word.
TEST(RelayOptions, RefusesWhatItCannotUse) {
  const struct {
    std::vector<std::string> args;
    const char* mentions;
  } cases[] = {
      {{"--listen", "127.0.0.1"}, "--listen"},
      {{"--listen", "127.0.0.1:70000"}, "--listen"},
      {{"--listen", ":80"}, "--listen"},
      {{"--hold-seconds", "-1"}, "--hold-seconds"},
      {{"--hold-seconds", "soon"}, "--hold-seconds"},
      {{"--max-events", "0"}, "--max-events"},
      {{"--max-batch", "2.5"}, "--max-batch"},
      {{"--max-payload-bytes"}, "needs a value"},
      {{"--test-fail-status", "99"}, "--test-fail-status"},
      {{"--test-fail-status", "600"}, "--test-fail-status"},
      {{"--test-endpoints", "all"}, "--test-endpoints"},
      {{"--test-fail-count", "3"}, "need --test-fail-status"},
      {{"--test-fail-keep-answer"}, "need --test-fail-status"},
      {{"--bogus", "1"}, "unknown option --bogus"},
      {{"stray"}, "unexpected argument"},
  };
  for (const auto& c : cases) {
    auto options = parse(c.args);
    // The case's first argument goes into the failure message, so a failing case can be
    // identified.
    ASSERT_FALSE(options.ok()) << c.args.front();
    EXPECT_NE(options.error().message.find(c.mentions), std::string::npos) << options.error().message;
  }
}

TEST(RelayOptions, BoundsEveryClientByDefault) {
  auto options = parse({});
  ASSERT_TRUE(options.ok());
  // 256 MiB is 268435456 bytes, the figure the usage text must print further down.
  EXPECT_EQ(options->maxStoreBytes, 256u * 1024 * 1024);
  EXPECT_LT(options->clientShareBytes, options->maxStoreBytes);
  EXPECT_LT(options->clientShareEvents, options->maxEvents);
  EXPECT_GT(options->clientPostsPerSecond, 0);
  EXPECT_EQ(options->maxAnswerBytes, 8u * 1024 * 1024);
  EXPECT_EQ(options->headerTimeout, 10s);
  EXPECT_GT(options->bodyTimeout, 0s);
  EXPECT_GT(options->idleTimeout, 0s);
  EXPECT_EQ(options->maxConnections, 0u);  // from the open file limit at start
  // With 4096 open files allowed, 3840 connections are kept, leaving 256 descriptors. With 128
  // allowed, 96 are kept. Even at 40 the result stays below the limit.
  EXPECT_EQ(defaultMaxConnections(4096), 3840u);
  EXPECT_EQ(defaultMaxConnections(128), 96u);
  EXPECT_LT(defaultMaxConnections(40), 40u);
  std::string usage = relayUsage();
  for (const char* name : {"--max-store-bytes", "--client-share-bytes", "--client-share-events",
                           "--client-posts-per-second", "--max-answer-bytes", "--max-connections",
                           "--header-timeout-seconds", "--body-timeout-seconds", "--idle-timeout-seconds"}) {
    EXPECT_NE(usage.find(name), std::string::npos) << name;
  }
  EXPECT_NE(usage.find("default 268435456"), std::string::npos);
}

TEST(RelayOptions, ReadsTheClientBounds) {
  // Every client bound is set in one call, mixing both spellings. Fractional values are accepted
  // for the posting rate and the header timeout.
  auto options = parse({"--max-store-bytes", "5000", "--client-share-bytes=400", "--client-share-events", "7",
                        "--client-posts-per-second", "0.5", "--max-answer-bytes", "4096", "--max-connections",
                        "9", "--header-timeout-seconds", "0.5", "--body-timeout-seconds", "2",
                        "--idle-timeout-seconds", "3"});
  ASSERT_TRUE(options.ok()) << options.error().message;
  EXPECT_EQ(options->maxStoreBytes, 5000u);
  EXPECT_EQ(options->clientShareBytes, 400u);
  EXPECT_EQ(options->clientShareEvents, 7u);
  EXPECT_EQ(options->clientPostsPerSecond, 0.5);
  EXPECT_EQ(options->maxAnswerBytes, 4096u);
  EXPECT_EQ(options->maxConnections, 9u);
  // A header timeout of 0.5 s becomes 500ms.
  EXPECT_EQ(options->headerTimeout, 500ms);
  EXPECT_EQ(options->bodyTimeout, 2s);
  EXPECT_EQ(options->idleTimeout, 3s);
  // 8388609 is one byte more than 8 MiB, the default answer size, and is refused. A zero header
  // timeout, a negative rate, a zero store size and a non-number are refused as well. Each message
  // must name its option.
  for (std::vector<std::string> bad : std::vector<std::vector<std::string>>{
           {"--max-answer-bytes", "8388609"}, {"--header-timeout-seconds", "0"}, {"--client-posts-per-second", "-1"},
           {"--max-store-bytes", "0"}, {"--max-connections", "many"}}) {
    auto refused = parse(bad);
    ASSERT_FALSE(refused.ok()) << bad[0];
    EXPECT_NE(refused.error().message.find(bad[0]), std::string::npos) << refused.error().message;
  }
}

TEST(RelayOptions, ReadsTheSessionWindowsAndCallLimit) {
  auto defaults = parse({});
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(defaults->serviceCallsPerSecond, 20);
  EXPECT_EQ(defaults->sessionExpiry, 45s);
  EXPECT_EQ(defaults->sessionSuspend, 120s);
  EXPECT_EQ(defaults->sessionMemberWindow, 30s);
  EXPECT_EQ(defaults->maxSessions, 1000u);
  auto options = parse({"--service-calls-per-second", "0", "--session-expiry-seconds", "1.5",
                        "--session-suspend-seconds=2", "--session-member-seconds", "3", "--max-sessions", "4"});
  ASSERT_TRUE(options.ok()) << options.error().message;
  // Zero is accepted for the service call rate, although a zero header timeout or a zero session
  // count is refused.
  EXPECT_EQ(options->serviceCallsPerSecond, 0);
  EXPECT_EQ(options->sessionExpiry, 1500ms);
  EXPECT_EQ(options->sessionSuspend, 2s);
  EXPECT_EQ(options->sessionMemberWindow, 3s);
  EXPECT_EQ(options->maxSessions, 4u);
  std::string usage = relayUsage();
  // Each refused option must also appear in the usage text, so every option the parser checks is
  // documented.
  for (std::vector<std::string> bad : std::vector<std::vector<std::string>>{
           {"--service-calls-per-second", "-1"}, {"--service-calls-per-second", "fast"},
           {"--session-expiry-seconds", "0"}, {"--session-suspend-seconds", "x"}, {"--session-member-seconds", "-2"},
           {"--max-sessions", "0"}}) {
    auto refused = parse(bad);
    ASSERT_FALSE(refused.ok()) << bad[0];
    EXPECT_NE(refused.error().message.find(bad[0]), std::string::npos) << refused.error().message;
    EXPECT_NE(usage.find(bad[0]), std::string::npos) << bad[0];
  }
}

TEST(RelayOptions, HtmlErrorAloneIsAFailure) {
  // --test-html-error alone counts as a configured failure. That is why --test-fail-count is
  // accepted here without --test-fail-status, which is otherwise required.
  auto options = parse({"--test-html-error", "--test-fail-count", "1"});
  ASSERT_TRUE(options.ok());
  EXPECT_TRUE(options->testFaults.failing());
}

}  // namespace
}  // namespace corvane::relay
