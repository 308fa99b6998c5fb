#include "mailbox/outbox_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string_view>
#include <thread>

#include "common/json.h"
#include "common/paths.h"
#include "common/dynamic_readers.h"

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
// A displaced file is watched this long when unchanged (a mod's open that began before
// the exchange), and up to a second while a write into it is unfinished.
constexpr auto kDisplacedQuietWatch = 100ms;
constexpr auto kDisplacedWriteWatch = 1s;

bool settled(const std::string& text) { return !trimSpace(text).empty() && decodeOutboxElements(text).has_value(); }

std::string temporaryPathFor(const std::string& path) { return path + ".tmp"; }

// Opens `path` for reading only when it is a regular file (step 1): never through a
// link, and without blocking on a FIFO.
Result<UniqueFd> openRegular(const std::string& path, MailboxReadProblem* problem) {
  return openRegularFile(path, /*followLinks=*/false, problem);
}

// The whole content of the open regular file `fd`, from its start, at most the cap.
Result<std::string> readCapped(int fd, const std::string& path, MailboxReadProblem* problem) {
  return readOpenRegularFile(fd, path, kMailboxReadCap, problem);
}

// Makes `path` anew and writes `content` (never through a link or into a FIFO left
// under that name; a folder there makes it fail).
Status writeFresh(const std::string& path, std::string_view content) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Error{"unlink " + path + ": " + errnoText(errno)};
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return Error{"open " + path + ": " + errnoText(errno)};
  for (size_t done = 0; done < content.size();) {
    const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error error{"write " + path + ": " + errnoText(errno)};
      ::unlink(path.c_str());
      return error;
    }
    done += static_cast<size_t>(n);
  }
  return std::nullopt;
}

// The whole content of a displaced outbox (no longer named), from its start.
std::optional<std::string> readWhole(int fd) {
  MailboxReadProblem problem;
  auto text = readCapped(fd, "displaced outbox", &problem);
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

Error renameError(const std::string& from, const std::string& to, int err) {
  return Error{"rename " + from + " " + to + ": " + errnoText(err)};
}

}  // namespace

Result<std::string> readMailboxFile(const std::string& path, MailboxReadProblem* problem) {
  MailboxReadProblem ignored;
  if (!problem) problem = &ignored;
  auto fd = openRegular(path, problem);
  if (!fd) return fd.error();
  return readCapped(fd->get(), path, problem);
}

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
    MailboxReadProblem problem;
    auto text = readMailboxFile(path, &problem);
    if (!text) {
      if (problem == MailboxReadProblem::Missing) return OutboxSnapshot{false, "", std::vector<std::string>{}, {}};
      if (problem == MailboxReadProblem::Refused) return OutboxSnapshot{true, "", std::nullopt, text.error()};
      return text.error();
    }
    OutboxSnapshot snapshot{true, std::move(*text), std::nullopt, {}};
    snapshot.elements = decodeOutboxElements(snapshot.text);
    if (settled(snapshot.text) || (reads >= kSettleMinimumReads && std::chrono::steady_clock::now() >= deadline)) {
      return snapshot;
    }
    std::this_thread::sleep_for(kSettlePause);
  }
}

MailboxWrite createEmptyOutbox(const std::string& path) {
  const std::string tmp = temporaryPathFor(path);
  if (auto err = writeFresh(tmp, "[]")) return MailboxWrite::failed(std::move(*err));
  // No-replace: a file the mod created meanwhile wins.
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return MailboxWrite::done();
  int err = errno;
  if (err == EINVAL || err == ENOSYS) {
    err = ::link(tmp.c_str(), path.c_str()) == 0 ? 0 : errno;
  }
  ::unlink(tmp.c_str());
  if (err == 0 || err == EEXIST) return MailboxWrite::done();
  return MailboxWrite::failed(Error{"create " + path + ": " + errnoText(err)});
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

MailboxWrite rewriteOutbox(const std::string& path, std::vector<std::string> taken, std::vector<std::string> keep,
                           SlippedValues* slipped, std::vector<DisplacedOutbox>* displaced) {
  const std::string tmp = temporaryPathFor(path);
  std::vector<std::string> merged;
  bool exchanged = false;
  // Called once what stands in the file is ours.
  auto done = [&](const std::vector<std::string>& written) {
    if (slipped && !merged.empty()) *slipped = SlippedValues{std::move(merged), written};
    if (displaced) {
      for (auto& file : *displaced) file.written = written;
    }
    return MailboxWrite::done();
  };
  // After an exchange the file holds our content (`taken` by then): a failure from
  // here on leaves the values merged since recorded for the next pass (step 6).
  auto fail = [&](Error error) {
    ::unlink(tmp.c_str());
    if (exchanged) return done(taken);
    return MailboxWrite::failed(std::move(error));
  };
  for (int attempt = 0; attempt < kRewriteAttempts; ++attempt) {
    auto current = readOutboxSettled(path, kRewritePatience);
    if (!current) return fail(current.error());
    if (current->refused) return fail(*current->refused);
    // Not an array any more: the mod replaced the file; its text wins.
    if (!current->elements) return MailboxWrite::done();

    std::vector<std::string> added = valuesAddedSince(*current->elements, taken);
    std::vector<std::string> next = keep;
    next.insert(next.end(), added.begin(), added.end());
    const std::string text = json::encodeRawArray(next);
    if (current->exists && trimSpace(current->text) == text) return done(next);

    if (auto err = writeFresh(tmp, text)) return fail(std::move(*err));
    if (!current->exists) {
      if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return done(next);
      if (errno == EEXIST) continue;  // the mod created it meanwhile: merge with that
      if (errno != EINVAL && errno != ENOSYS) return fail(renameError(tmp, path, errno));
      // fall through: no atomic no-replace rename here
    } else if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
      exchanged = true;
      // `tmp` now names the file we displaced. If it no longer holds what we re-read,
      // the mod wrote in between: merge what it added and swap again.
      MailboxReadProblem problem;
      auto opened = openRegular(tmp, &problem);
      UniqueFd file = opened ? std::move(*opened) : UniqueFd();
      ::unlink(tmp.c_str());
      auto displacedText = file ? readWhole(file.get()) : std::nullopt;
      // What that write holds beyond the values already dealt with (taken, or kept
      // as added) is new. Its base may be older than our re-read (which can have caught
      // the file truncated mid-write), so both are matched, not just the re-read.
      std::vector<std::string> accounted = taken;
      accounted.insert(accounted.end(), added.begin(), added.end());
      taken = next;
      if (!displacedText || *displacedText == current->text) {
        if (displaced && file) displaced->push_back(DisplacedOutbox{std::move(file), current->text, accounted, next});
        return done(next);
      }
      auto displacedElements = settledElementsOf(file.get(), std::move(*displacedText));
      auto late = valuesAddedSince(displacedElements, accounted);
      if (displaced) {
        accounted.insert(accounted.end(), late.begin(), late.end());
        displaced->push_back(DisplacedOutbox{std::move(file), json::encodeRawArray(displacedElements), accounted, {}});
      }
      merged.insert(merged.end(), late.begin(), late.end());
      keep = std::move(next);
      for (auto& value : late) keep.push_back(std::move(value));
      continue;
    } else if (errno == ENOENT) {
      continue;  // the mod deleted the file meanwhile
    } else if (errno != EINVAL && errno != ENOSYS) {
      return fail(renameError(tmp, path, errno));
    }
    // This file system cannot exchange atomically: a plain replace, unchecked.
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(renameError(tmp, path, errno));
    return done(next);
  }
  // The mod kept changing the file under us. What stands there is our last exchange
  // or a later write of the mod's; values merged since are recorded so that the next
  // pass puts back any it does not find.
  ::unlink(tmp.c_str());
  if (!exchanged) return MailboxWrite::failed(Error{"rewrite " + path + ": the file kept changing"});
  return done(taken);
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

MailboxWrite appendRejected(const std::string& folder, const std::vector<std::string>& values) {
  const std::string path = joinPath({folder, kOutboxRejectedFile});
  MailboxReadProblem problem;
  auto text = readMailboxFile(path, &problem);
  std::vector<std::string> all;
  if (text) {
    // A file that is not an array (a mod's own edit) is kept beside the new one.
    auto old = decodeOutboxElements(*text);
    if (old) {
      all = std::move(*old);
    } else if (::rename(path.c_str(), (path + ".old").c_str()) != 0) {
      return MailboxWrite::failed(renameError(path, path + ".old", errno));
    }
  } else if (problem != MailboxReadProblem::Missing) {
    return MailboxWrite::failed(text.error());
  }
  all.insert(all.end(), values.begin(), values.end());
  const std::string tmp = temporaryPathFor(path);
  if (auto err = writeFresh(tmp, json::encodeRawArray(all))) return MailboxWrite::failed(std::move(*err));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error error = renameError(tmp, path, errno);
    ::unlink(tmp.c_str());
    return MailboxWrite::failed(std::move(error));
  }
  return MailboxWrite::done();
}

OutboxFile::OutboxFile(std::string path) : path_(std::move(path)) {}

void OutboxFile::recordSlipped(std::vector<std::string> values, std::vector<std::string> written) {
  if (!slipped_) slipped_.emplace();
  slipped_->values.insert(slipped_->values.end(), std::make_move_iterator(values.begin()),
                          std::make_move_iterator(values.end()));
  slipped_->written = std::move(written);
}

void OutboxFile::lookAgainAtDisplacedOutboxes() {
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(displaced_, [&](DisplacedOutbox& file) {
    auto late = lateValuesIn(file);
    const auto watched = now - file.displacedAt;
    if (!late) return watched >= kDisplacedWriteWatch;
    if (late->empty()) return watched >= kDisplacedQuietWatch;
    recordSlipped(std::move(*late), file.written);
    return true;
  });
}

OutboxReading OutboxFile::read() {
  using State = OutboxReading::State;
  OutboxReading reading;
  auto snapshot = readOutboxSettled(path_);
  // Displaced files are looked at after the outbox is read: a mod writes into a
  // displaced file before its next write of the outbox, so anything newer this reading
  // holds was written after that late write, which this look then sees and puts first.
  // Looked at before, a late write finishing meanwhile would go out after newer values.
  lookAgainAtDisplacedOutboxes();
  if (!snapshot) {
    reading.state = State::Unreadable;
    reading.problem = snapshot.error();
    return reading;
  }
  if (snapshot->refused) {
    reading.state = State::Refused;
    reading.problem = *snapshot->refused;
    return reading;
  }
  if (!snapshot->exists) {
    // The mod removed its outbox and with it what a failed rewrite was to replace.
    pending_.reset();
    reading.state = State::Missing;
    return reading;
  }
  reading.text = std::string(trimSpace(snapshot->text));
  if (!snapshot->elements) {
    pending_.reset();  // the mod wrote something else over it: its text wins
    reading.state = State::NotAnArray;
    return reading;
  }
  reading.state = State::Values;
  reading.fileValues = std::move(*snapshot->elements);
  reading.values = reading.fileValues;
  // A blank reading may be a mod's write caught between its truncation and its data:
  // only a whole one can show what stands for what.
  if (reading.text.empty()) return reading;
  // After a failed rewrite, the values it was to replace stand for its replacement.
  if (pending_) {
    reading.values = pending_->replacement;
    auto added = valuesAddedSince(reading.fileValues, pending_->fileValues);
    reading.values.insert(reading.values.end(), added.begin(), added.end());
    reading.owed = true;
  }
  // Values merged from writes that slipped into a rewrite stay until delivered.
  if (slipped_) {
    if (auto restored = restoreSlippedValues(*slipped_, reading.values)) {
      reading.values = std::move(*restored);
      reading.owed = true;
    }
  }
  return reading;
}

MailboxWrite OutboxFile::createEmpty() { return createEmptyOutbox(path_); }

MailboxWrite OutboxFile::replace(const OutboxReading& reading, std::vector<std::string> keep) {
  // Recorded values this pass delivered (posted or handled) leave the record: a stale
  // write of the mod can only bring them back, never lose them.
  if (slipped_) {
    std::erase_if(slipped_->values, [&](const std::string& value) {
      return std::find(reading.values.begin(), reading.values.end(), value) != reading.values.end() &&
             std::find(keep.begin(), keep.end(), value) == keep.end();
    });
  }
  SlippedValues slipped;
  MailboxWrite result = rewriteOutbox(path_, reading.fileValues, keep, &slipped, &displaced_);
  if (result.failed()) {
    pending_ = PendingRewrite{reading.fileValues, std::move(keep)};
  } else {
    pending_.reset();
    if (!slipped.values.empty()) recordSlipped(std::move(slipped.values), std::move(slipped.written));
  }
  if (slipped_ && slipped_->values.empty()) slipped_.reset();
  return result;
}

}  // namespace corvane
