#include "mailbox/outbox_sender_rewrite.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string_view>
#include <thread>

#include "common/json.h"
#include "common/paths.h"
#include "common/unique_fd.h"
#include "mailbox/dynamic_readers.h"

namespace corvane {

namespace {

using namespace std::chrono_literals;

constexpr auto kSettlePause = 2ms;
// A few looks at least: a thread held up for a while may find its deadline passed
// before its first read.
constexpr int kSettleMinimumReads = 3;
// A mod writing in place leaves its outbox blank (truncated) or half-written for a
// moment, longer when the machine is busy. Before content is replaced or a displaced
// file given up, that moment is waited out this long.
constexpr auto kRewritePatience = 1s;
constexpr int kRewriteAttempts = 8;

bool settled(const std::string& text) { return !trimSpace(text).empty() && decodeOutboxElements(text).has_value(); }

std::string temporaryPathFor(const std::string& path) { return path + ".tmp"; }

Status writeTemporary(const std::string& tmp, std::string_view content) {
  return writeFile(tmp, content, 0644);
}

// The whole content of a displaced outbox (no longer named), from its start.
std::optional<std::string> readWhole(int fd) {
  auto text = readOpenFile(fd, "displaced outbox");
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Reads the displaced outbox until it decodes: the mod may still be writing into it
// through a descriptor it opened before the exchange.
std::vector<std::string> settledElementsOf(int fd, std::string text) {
  const auto deadline = std::chrono::steady_clock::now() + kRewritePatience;
  for (int reads = 0; !settled(text) && (reads < kSettleMinimumReads || std::chrono::steady_clock::now() < deadline);
       ++reads) {
    std::this_thread::sleep_for(kSettlePause);
    auto again = readWhole(fd);
    if (!again) return {};
    text = std::move(*again);
  }
  return decodeOutboxElements(text).value_or(std::vector<std::string>{});
}

}  // namespace

std::optional<std::vector<std::string>> decodeOutboxElements(const std::string& text) {
  std::string_view content = trimSpace(text);
  if (content.empty() || content == "null") return std::vector<std::string>{};
  auto elements = json::decodeRawArray(content);
  if (!elements) return std::nullopt;
  return std::move(*elements);
}

Result<OutboxSnapshot> readOutboxSettled(const std::string& path, std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (int reads = 1;; ++reads) {
    int err = 0;
    auto text = readFile(path, &err);
    if (!text) {
      if (err != ENOENT) return text.error();
      return OutboxSnapshot{false, "", std::vector<std::string>{}};
    }
    OutboxSnapshot snapshot{true, std::move(*text), std::nullopt};
    snapshot.elements = decodeOutboxElements(snapshot.text);
    if (settled(snapshot.text) || (reads >= kSettleMinimumReads && std::chrono::steady_clock::now() >= deadline)) {
      return snapshot;
    }
    std::this_thread::sleep_for(kSettlePause);
  }
}

Status createEmptyOutbox(const std::string& path) {
  const std::string tmp = temporaryPathFor(path);
  if (auto err = writeTemporary(tmp, "[]")) return err;
  // No-replace: a file the mod created meanwhile wins.
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return std::nullopt;
  int err = errno;
  if (err == EINVAL || err == ENOSYS) {
    err = ::link(tmp.c_str(), path.c_str()) == 0 ? 0 : errno;
  }
  ::unlink(tmp.c_str());
  if (err == 0 || err == EEXIST) return std::nullopt;
  return Error{"create " + path + ": " + errnoText(err)};
}

std::vector<std::string> valuesAddedSince(const std::vector<std::string>& current,
                                          const std::vector<std::string>& taken) {
  if (current.size() >= taken.size() && std::equal(taken.begin(), taken.end(), current.begin())) {
    return {current.begin() + static_cast<std::ptrdiff_t>(taken.size()), current.end()};
  }
  // The file was changed in another way than by appending: drop each taken value at
  // most once, in order, and keep everything else.
  std::vector<std::string> added;
  size_t next = 0;
  for (const auto& value : current) {
    auto found = std::find(taken.begin() + static_cast<std::ptrdiff_t>(next), taken.end(), value);
    if (found != taken.end()) {
      next = static_cast<size_t>(found - taken.begin()) + 1;
    } else {
      added.push_back(value);
    }
  }
  return added;
}

Status rewriteOutbox(const std::string& path, std::vector<std::string> taken, std::vector<std::string> keep,
                     SlippedValues* slipped, std::vector<DisplacedOutbox>* displaced) {
  const std::string tmp = temporaryPathFor(path);
  std::vector<std::string> merged;
  // Called once what stands in the file is ours.
  auto done = [&](const std::vector<std::string>& written) {
    if (slipped && !merged.empty()) *slipped = SlippedValues{std::move(merged), written};
    if (displaced) {
      for (auto& file : *displaced) file.written = written;
    }
  };
  for (int attempt = 0; attempt < kRewriteAttempts; ++attempt) {
    auto current = readOutboxSettled(path, kRewritePatience);
    if (!current) return current.error();
    // Not an array any more: the mod replaced the file; its text wins.
    if (!current->elements) return std::nullopt;

    std::vector<std::string> added = valuesAddedSince(*current->elements, taken);
    std::vector<std::string> next = keep;
    next.insert(next.end(), added.begin(), added.end());
    const std::string text = json::encodeRawArray(next);
    if (current->exists && trimSpace(current->text) == text) return std::nullopt;

    if (auto err = writeTemporary(tmp, text)) return err;
    if (!current->exists) {
      if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
        done(next);
        return std::nullopt;
      }
      if (errno == EEXIST) continue;  // the mod created it meanwhile: merge with that
      if (errno != EINVAL && errno != ENOSYS) {
        Error error{"rename " + tmp + " " + path + ": " + errnoText(errno)};
        ::unlink(tmp.c_str());
        return error;
      }
      // fall through: no atomic no-replace rename here
    } else if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
      // `tmp` now names the file we displaced. If it no longer holds what we re-read,
      // the mod wrote in between: merge what it added and swap again.
      UniqueFd file(::open(tmp.c_str(), O_RDONLY | O_CLOEXEC));
      ::unlink(tmp.c_str());
      auto displacedText = file ? readWhole(file.get()) : std::nullopt;
      // What that write holds beyond the values already dealt with (taken, or kept
      // as added) is new. Its base may be older than our re-read (which can have caught
      // the file truncated mid-write), so both are matched, not just the re-read.
      std::vector<std::string> accounted = taken;
      accounted.insert(accounted.end(), added.begin(), added.end());
      if (!displacedText || *displacedText == current->text) {
        if (displaced && file) displaced->push_back(DisplacedOutbox{std::move(file), current->text, accounted, next});
        done(next);
        return std::nullopt;
      }
      auto displacedElements = settledElementsOf(file.get(), std::move(*displacedText));
      auto late = valuesAddedSince(displacedElements, accounted);
      if (displaced) {
        accounted.insert(accounted.end(), late.begin(), late.end());
        displaced->push_back(DisplacedOutbox{std::move(file), json::encodeRawArray(displacedElements), accounted, {}});
      }
      merged.insert(merged.end(), late.begin(), late.end());
      taken = next;
      keep = std::move(next);
      for (auto& value : late) keep.push_back(std::move(value));
      continue;
    } else if (errno == ENOENT) {
      continue;  // the mod deleted the file meanwhile
    } else if (errno != EINVAL && errno != ENOSYS) {
      Error error{"rename " + tmp + " " + path + ": " + errnoText(errno)};
      ::unlink(tmp.c_str());
      return error;
    }
    // This file system cannot exchange atomically: a plain replace, unchecked.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
      Error error{"rename " + tmp + " " + path + ": " + errnoText(errno)};
      ::unlink(tmp.c_str());
      return error;
    }
    done(next);
    return std::nullopt;
  }
  // The mod kept changing the file under us. What stands there is our last exchange
  // or a later write of the mod's; values merged since are recorded so that the next
  // pass puts back any it does not find.
  ::unlink(tmp.c_str());
  done(taken);
  return std::nullopt;
}

std::optional<std::vector<std::string>> lateValuesIn(const DisplacedOutbox& displaced) {
  auto text = readWhole(displaced.file.get());
  if (!text || *text == displaced.text) return std::vector<std::string>{};
  if (!settled(*text)) return std::nullopt;
  return valuesAddedSince(*decodeOutboxElements(*text), displaced.accounted);
}

std::optional<std::vector<std::string>> restoreSlippedValues(const SlippedValues& slipped,
                                                             const std::vector<std::string>& file) {
  std::vector<std::string> missing;
  for (const auto& value : slipped.values) {
    if (std::find(file.begin(), file.end(), value) == file.end()) missing.push_back(value);
  }
  if (missing.empty()) return std::nullopt;
  // A mod that read a version older than the merge wrote it back, then its own values:
  // the missing values go after the last value the file shares with what stood in
  // front of them in the version written, and before everything else.
  auto firstMissing = std::find(slipped.written.begin(), slipped.written.end(), missing.front());
  size_t insertAt = 0;
  for (size_t i = 0; i < file.size(); ++i) {
    if (std::find(slipped.written.begin(), firstMissing, file[i]) != firstMissing) insertAt = i + 1;
  }
  std::vector<std::string> restored(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(insertAt));
  restored.insert(restored.end(), missing.begin(), missing.end());
  restored.insert(restored.end(), file.begin() + static_cast<std::ptrdiff_t>(insertAt), file.end());
  return restored;
}

}  // namespace corvane
