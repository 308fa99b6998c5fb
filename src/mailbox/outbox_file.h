#pragma once
// A mod's "outbox.json": read and rewritten by its sender while the mod may append to
// it at any moment, without a lock (a mod reads the whole file, appends, and writes it
// back in place). The steps of a rewrite, and what each guards against:
//
//  1. Read only a regular file named "outbox.json" itself: opened without blocking and
//     without following a symbolic link, at most 16 MiB. A FIFO would block the sender
//     for ever, a link to /dev/zero would read without end, and a link would send
//     another file's content to the relay.
//  2. Re-read just before writing and keep every value the mod added since the pass
//     read (the values beyond those the pass took): a slow post (up to 10 s) must not
//     overwrite what the mod wrote meanwhile.
//  3. Write the new content to "outbox.json.tmp" (made anew, never through a link) and
//     swap it in with an atomic exchange (renameat2 RENAME_EXCHANGE): the mod never
//     sees a half-written outbox.
//  4. Read the file the exchange displaced: when it no longer holds what step 2 read,
//     the mod wrote in between; merge its new values and exchange again.
//  5. Keep displaced files open for a few passes: a mod that opened the outbox just
//     before the exchange writes into the displaced file afterwards; its values are
//     sent by a later pass.
//  6. Remember values merged in step 4 until they are delivered: a mod that read the
//     outbox before the merge may write back a version without them; a pass that finds
//     them missing puts them back.
//  7. When the rewrite fails (folder not writable, disk full), remember what the file's
//     values stand for: those delivered are never delivered again, and every pass
//     tries the rewrite again until it succeeds.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/regular_file.h"
#include "common/unique_fd.h"

namespace corvane {

/// The most a mailbox file may hold; a larger one is not read.
inline constexpr size_t kMailboxReadCap = 16 * 1024 * 1024;
inline constexpr std::string_view kOutboxRejectedFile = "outbox.rejected.json";

/// Why a mailbox file could not be read.
using MailboxReadProblem = FileReadProblem;

/// Reads the whole regular file `path` (see step 1); `problem` says why it failed.
Result<std::string> readMailboxFile(const std::string& path, MailboxReadProblem* problem = nullptr);

/// One reading of the outbox.
struct OutboxSnapshot {
  bool exists = false;
  std::string text;  ///< the whole file as read
  /// The decoded elements (compact raw JSON) when the text is a JSON array, or the
  /// literal null, or blank (both mean "no messages").
  std::optional<std::vector<std::string>> elements;
  /// Set when the file was refused (step 1); then `exists` is true and nothing was read.
  std::optional<Error> refused;
};

/// The trimmed text; "null" and blank decode to no elements.
std::optional<std::vector<std::string>> decodeOutboxElements(const std::string& text);

/// Reads the outbox; a blank text or one that does not decode is read again every
/// couple of milliseconds for up to `patience`, since a mod writing in place leaves the
/// file truncated or half-written for a moment. Fails only on read errors other than
/// a missing or refused file.
Result<OutboxSnapshot> readOutboxSettled(const std::string& path,
                                         std::chrono::milliseconds patience = std::chrono::milliseconds(10));

/// What a rewrite merged from writes that slipped in between its re-read and its
/// exchange. A mod that read the first version written (without them) may write that
/// back; the sender puts them back at its next pass when they are missing.
struct SlippedValues {
  std::vector<std::string> values;   ///< merged from slipped writes, in order
  std::vector<std::string> written;  ///< the content finally written
};

/// A file a rewrite displaced from the outbox's name, still open (step 5).
struct DisplacedOutbox {
  UniqueFd file;
  std::string text;                     ///< what it held when the rewrite looked
  std::vector<std::string> accounted;   ///< its values the rewrite dealt with or carried over
  std::vector<std::string> written;     ///< the content the rewrite finally put in place
  /// When the rewrite displaced it: it is watched for a while from then, however many
  /// passes look at it meanwhile.
  std::chrono::steady_clock::time_point displacedAt = std::chrono::steady_clock::now();
};

/// Whether a write of a mailbox file took place. The caller must look: a failed
/// outbox rewrite leaves delivered values in the file.
class [[nodiscard]] MailboxWrite {
 public:
  static MailboxWrite done() { return MailboxWrite(std::nullopt); }
  static MailboxWrite failed(Error error) { return MailboxWrite(std::move(error)); }
  MailboxWrite(Status status) : error_(std::move(status)) {}

  bool failed() const { return error_.has_value(); }
  const Error& error() const { return *error_; }

 private:
  Status error_;
};

/// Creates the outbox as "[]" unless a file appeared there meanwhile.
MailboxWrite createEmptyOutbox(const std::string& path);

/// Values written into a displaced outbox since its rewrite looked (none when it is
/// unchanged); nullopt while a write into it is still in progress.
std::optional<std::vector<std::string>> lateValuesIn(const DisplacedOutbox& displaced);

/// Replaces the values `taken` (what the sender read and has dealt with) by `keep`,
/// keeping every value added to the file since, after them, in order (steps 2-4).
/// Writes nothing when the result equals the file's (trimmed) text. When the file no
/// longer decodes as an array (the mod wrote something else), the file is left as the
/// mod wrote it. `slipped` (when given) receives what was merged from writes that
/// slipped in, and `displaced` the files the rewrite displaced. Fails only when nothing
/// was exchanged: then the file holds what it held.
MailboxWrite rewriteOutbox(const std::string& path, std::vector<std::string> taken, std::vector<std::string> keep,
                           SlippedValues* slipped = nullptr, std::vector<DisplacedOutbox>* displaced = nullptr);

/// The elements a pass must work on when values merged from slipped writes are missing
/// from the file (`file`): they go back after the leading values of the version that
/// held them, before whatever the mod appended since. Nullopt when none is missing.
std::optional<std::vector<std::string>> restoreSlippedValues(const SlippedValues& slipped,
                                                             const std::vector<std::string>& file);

/// `current` without the values of `taken`, matched in order: for a file the mod only
/// appended to, that is everything after the first `taken.size()` values.
std::vector<std::string> valuesAddedSince(const std::vector<std::string>& current,
                                          const std::vector<std::string>& taken);

/// Appends `values` to "outbox.rejected.json" in `folder` (a JSON array, replaced
/// atomically; made when missing).
MailboxWrite appendRejected(const std::string& folder, const std::vector<std::string>& values);

/// What a pass found in the outbox.
struct OutboxReading {
  enum class State {
    Missing,     ///< no file
    Refused,     ///< not a regular file, or too large (step 1); `problem` says which
    Unreadable,  ///< a read error; `problem` says which
    NotAnArray,  ///< `text` is not a JSON array
    Values,      ///< `values` are the messages to work on
  };
  State state = State::Missing;
  Error problem;
  std::string text;                      ///< the trimmed text (NotAnArray: posted as it is)
  std::vector<std::string> fileValues;   ///< what the file holds
  std::vector<std::string> values;       ///< what the pass works on
  /// `values` differ from the file's (steps 6, 7): the file must be rewritten even when
  /// the pass changes nothing.
  bool owed = false;
};

/// One mod's outbox with the memory the rewrite protocol keeps between passes.
class OutboxFile {
 public:
  explicit OutboxFile(std::string path);

  const std::string& path() const { return path_; }

  /// One look at the outbox for a pass (steps 1, 5, 6, 7).
  OutboxReading read();
  /// Creates the outbox as "[]" when it is missing.
  MailboxWrite createEmpty();
  /// Replaces what `reading` found by `keep` (the values still to be sent or run
  /// again), keeping what the mod added since. Values of the reading not in `keep`
  /// count as delivered: when the rewrite fails they are not handed out again.
  MailboxWrite replace(const OutboxReading& reading, std::vector<std::string> keep);
  /// Passes are needed even with nothing in the outbox: a displaced file is still
  /// watched, or a failed rewrite is to be tried again.
  bool needsPasses() const { return !displaced_.empty() || pending_.has_value(); }

 private:
  void recordSlipped(std::vector<std::string> values, std::vector<std::string> written);
  void lookAgainAtDisplacedOutboxes();

  /// A rewrite that failed: the file's values `fileValues` stand for `replacement`.
  struct PendingRewrite {
    std::vector<std::string> fileValues;
    std::vector<std::string> replacement;
  };

  std::string path_;
  std::optional<SlippedValues> slipped_;
  std::vector<DisplacedOutbox> displaced_;
  std::optional<PendingRewrite> pending_;
};

}  // namespace corvane
