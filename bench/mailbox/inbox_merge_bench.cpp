// What one inbox merge costs when the mod reads nothing and a 50 000-event backlog has
// piled up (the game closed while relayed messages keep coming):
//  - parsed: the inbox read and parsed whole, as every merge did before merges kept
//    what they wrote (the reference), no bound;
//  - kept: the same inbox, merged again with what the last merge wrote, no bound;
//  - bounded: the default bounds (20 000 messages, 8 MiB), kept.
// Each merge adds one event, as the heartbeat does every second.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_figures.h"
#include "common/clock.h"
#include "common/json.h"
#include "common/paths.h"
#include "mailbox/mailbox_files.h"

namespace {

using Clock = std::chrono::steady_clock;
using corvane::bench::figure;
using corvane::bench::percentile;
using corvane::bench::ratio;

constexpr int kBacklog = 50000;
constexpr int kRounds = 9;

std::string event(int64_t id, int64_t now) {
  return R"({"bridge_event_id":)" + std::to_string(id) + R"(,"channel":"chat","server_timestamp":)" +
         std::to_string(now) + R"(,"text":"message number )" + std::to_string(id) + R"( from another player"})";
}

std::string makeFolder() {
  char pattern[] = "/tmp/corvane-inbox-bench-XXXXXX";
  const char* made = ::mkdtemp(pattern);
  if (made == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  return made;
}

void removeFolder(const std::string& folder) {
  for (const char* name : {"inbox.json", "inbox.json.tmp", "inbox.state.json"}) {
    ::unlink(corvane::joinPath({folder, name}).c_str());
  }
  ::rmdir(folder.c_str());
}

double millisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One merge of one new event into `folder`, timed.
double timedMerge(const std::string& folder, int64_t id, int64_t now) {
  const std::string payload = "[" + event(id, now) + "]";
  const auto start = Clock::now();
  corvane::mergeIntoInbox(folder, payload);
  return millisSince(start);
}

}  // namespace

int main() {
  const int64_t now = corvane::unixSeconds();
  std::vector<std::string> backlog;
  backlog.reserve(kBacklog);
  for (int id = 1; id <= kBacklog; ++id) backlog.push_back(event(id, now));
  const std::string backlogText = corvane::json::encodeRawArray(backlog);
  figure("inbox_backlog_bytes", static_cast<double>(backlogText.size()), "B");
  const corvane::InboxBounds unbounded{std::chrono::hours(24 * 365), 1u << 30, 1u << 30};
  int64_t nextId = kBacklog + 1;

  // The reference: every merge meets an inbox it has to read and parse whole.
  corvane::setInboxBoundsForTesting(unbounded);
  std::vector<double> parsed;
  for (int round = 0; round < kRounds; ++round) {
    const std::string folder = makeFolder();
    if (corvane::writeFile(corvane::joinPath({folder, "inbox.json"}), backlogText)) return 1;
    parsed.push_back(timedMerge(folder, nextId++, now));
    removeFolder(folder);
  }

  // Kept: the merges that follow the first one in a folder.
  std::vector<double> kept;
  {
    const std::string folder = makeFolder();
    if (corvane::writeFile(corvane::joinPath({folder, "inbox.json"}), backlogText)) return 1;
    timedMerge(folder, nextId++, now);
    for (int round = 0; round < kRounds; ++round) kept.push_back(timedMerge(folder, nextId++, now));
    removeFolder(folder);
  }

  // Bounded: the default bounds trim the backlog at the first merge.
  corvane::setInboxBoundsForTesting(corvane::kDefaultInboxBounds);
  std::vector<double> bounded;
  {
    const std::string folder = makeFolder();
    if (corvane::writeFile(corvane::joinPath({folder, "inbox.json"}), backlogText)) return 1;
    timedMerge(folder, nextId++, now);
    for (int round = 0; round < kRounds; ++round) bounded.push_back(timedMerge(folder, nextId++, now));
    removeFolder(folder);
  }

  const double parsedMs = percentile(parsed, 50);
  figure("inbox_merge_50k_parsed_p50", parsedMs, "ms");
  figure("inbox_merge_50k_kept_p50", percentile(kept, 50), "ms");
  figure("inbox_merge_50k_bounded_p50", percentile(bounded, 50), "ms");
  ratio("inbox_merge_50k_kept_vs_parsed", percentile(kept, 50), parsedMs);
  ratio("inbox_merge_50k_bounded_vs_parsed", percentile(bounded, 50), parsedMs);
  return 0;
}
