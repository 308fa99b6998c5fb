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
#include "mailbox/dynamic_readers.h"

namespace corvane {

namespace {

using namespace std::chrono_literals;

// A mod's in-place write takes microseconds; these bounds are generous.
constexpr int kSettleReads = 5;
constexpr auto kSettlePause = 2ms;
constexpr int kRewriteAttempts = 8;

std::string temporaryPathFor(const std::string& path) { return path + ".tmp"; }

Status writeTemporary(const std::string& tmp, std::string_view content) {
  return writeFile(tmp, content, 0644);
}

// Reads `path` (the displaced outbox) until it decodes: the mod may still be writing
// into it through a descriptor it opened before the exchange.
std::vector<std::string> settledElementsAt(const std::string& path, std::string text) {
  for (int i = 0;; ++i) {
    if (auto elements = decodeOutboxElements(text); elements && !trimSpace(text).empty()) return *elements;
    if (i == kSettleReads * 5) return {};
    std::this_thread::sleep_for(kSettlePause);
    auto again = readFile(path);
    if (!again) return {};
    text = std::move(*again);
  }
}

}  // namespace

std::optional<std::vector<std::string>> decodeOutboxElements(const std::string& text) {
  std::string_view content = trimSpace(text);
  if (content.empty() || content == "null") return std::vector<std::string>{};
  auto elements = json::decodeRawArray(content);
  if (!elements) return std::nullopt;
  return std::move(*elements);
}

Result<OutboxSnapshot> readOutboxSettled(const std::string& path, bool retryUndecodable) {
  OutboxSnapshot snapshot;
  for (int attempt = 0;; ++attempt) {
    int err = 0;
    auto text = readFile(path, &err);
    if (!text) {
      if (err != ENOENT) return text.error();
      snapshot = OutboxSnapshot{false, "", std::vector<std::string>{}};
      return snapshot;
    }
    snapshot.exists = true;
    snapshot.text = std::move(*text);
    snapshot.elements = decodeOutboxElements(snapshot.text);
    // A blank file is also what a mod's in-place write looks like between its
    // truncation and its write.
    bool unsettled = !snapshot.elements || trimSpace(snapshot.text).empty();
    if (!unsettled || !retryUndecodable || attempt + 1 >= kSettleReads) return snapshot;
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

Status rewriteOutbox(const std::string& path, std::vector<std::string> taken, std::vector<std::string> keep) {
  const std::string tmp = temporaryPathFor(path);
  for (int attempt = 0; attempt < kRewriteAttempts; ++attempt) {
    auto current = readOutboxSettled(path);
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
      if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return std::nullopt;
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
      auto displaced = readFile(tmp);
      if (!displaced || *displaced == current->text) {
        ::unlink(tmp.c_str());
        return std::nullopt;
      }
      // What that write holds beyond the values already dealt with (taken, or kept
      // as added) is new. Its base may be older than our re-read (which can have caught
      // the file truncated mid-write), so both are matched, not just the re-read.
      std::vector<std::string> accounted = taken;
      accounted.insert(accounted.end(), added.begin(), added.end());
      auto slipped = valuesAddedSince(settledElementsAt(tmp, std::move(*displaced)), accounted);
      ::unlink(tmp.c_str());
      taken = next;
      keep = std::move(next);
      for (auto& value : slipped) keep.push_back(std::move(value));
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
    return std::nullopt;
  }
  // The mod kept changing the file under us; what stands there now holds our
  // latest merge or the mod's own later write.
  ::unlink(tmp.c_str());
  return std::nullopt;
}

}  // namespace corvane
