#pragma once
// Reading and rewriting a mod's "outbox.json" while the mod may append to it at any
// moment, without a lock: a mod reads the whole file, appends, and writes it back.
//
// A rewrite never writes what the sender computed from its first read. It re-reads
// the file just before writing, keeps every value the mod added since (values beyond
// the ones the sender took), swaps the new content in with an atomic exchange, and
// checks that the file it displaced still held what it re-read; a write that slipped
// in between is merged and the exchange repeated.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/unique_fd.h"

namespace corvane {

/// One reading of the outbox.
struct OutboxSnapshot {
  bool exists = false;
  std::string text;  ///< the whole file as read
  /// The decoded elements (compact raw JSON) when the text is a JSON array, or the
  /// literal null, or blank (both mean "no messages").
  std::optional<std::vector<std::string>> elements;
};

/// The trimmed text; "null" and blank decode to no elements.
std::optional<std::vector<std::string>> decodeOutboxElements(const std::string& text);

/// Reads the outbox; a blank text or one that does not decode is read again every
/// couple of milliseconds for up to `patience`, since a mod writing in place leaves the
/// file truncated or half-written for a moment. Fails only on read errors other than
/// a missing file.
Result<OutboxSnapshot> readOutboxSettled(const std::string& path,
                                         std::chrono::milliseconds patience = std::chrono::milliseconds(10));

/// Creates the outbox as "[]" unless a file appeared there meanwhile.
Status createEmptyOutbox(const std::string& path);

/// What a rewrite merged from writes that slipped in between its re-read and its
/// exchange. A mod that read the first version written (without them) may write that
/// back; the sender puts them back at its next pass when they are missing.
struct SlippedValues {
  std::vector<std::string> values;   ///< merged from slipped writes, in order
  std::vector<std::string> written;  ///< the content finally written
};

/// A file a rewrite displaced from the outbox's name, still open. A mod that opened the
/// outbox just before the exchange writes into it after the rewrite has looked; the
/// sender looks again at its next pass and puts such values back.
struct DisplacedOutbox {
  UniqueFd file;
  std::string text;                     ///< what it held when the rewrite looked
  std::vector<std::string> accounted;   ///< its values the rewrite dealt with or carried over
  std::vector<std::string> written;     ///< the content the rewrite finally put in place
  int looks = 0;                        ///< passes that have looked again
};

/// Values written into a displaced outbox since its rewrite looked (none when it is
/// unchanged); nullopt while a write into it is still in progress.
std::optional<std::vector<std::string>> lateValuesIn(const DisplacedOutbox& displaced);

/// Replaces the values `taken` (what the sender read and has dealt with) by `keep`,
/// keeping every value added to the file since, after them, in order. Writes nothing
/// when the result equals the file's (trimmed) text. When the file no longer decodes
/// as an array (the mod wrote something else), the file is left as the mod wrote it.
/// `slipped` (when given) receives what was merged from writes that slipped in, and
/// `displaced` the files the rewrite displaced.
Status rewriteOutbox(const std::string& path, std::vector<std::string> taken, std::vector<std::string> keep,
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

}  // namespace corvane
