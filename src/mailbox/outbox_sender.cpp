#include "mailbox/outbox_sender.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "common/log.h"
#include "common/paths.h"
#include "common/dynamic_readers.h"
#include "mailbox/mailbox_files.h"

namespace corvane {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

Status runHandler(const std::function<Status(const MonitoredMod&, const json::Value&)>& handler,
                  const MonitoredMod& mod, const json::Value& message, const char* unavailable) {
  if (!handler) return Error{unavailable};
  return handler(mod, message);
}

}  // namespace

OutgoingPayload prepareOutgoingPayload(const MonitoredMod& mod, std::string_view content,
                                       const OutboxHandlers& handlers) {
  OutgoingPayload payload;
  // The literal null decodes to an empty list, like an empty array.
  auto elements = content == "null" ? Result<std::vector<std::string>>(std::vector<std::string>{})
                                    : json::decodeRawArray(content);
  if (!elements) {
    payload.error = elements.error();
    return payload;
  }
  for (auto& raw : *elements) {
    auto message = json::parse(raw);
    if (!message || !message->is_object()) {
      payload.remoteMessages.push_back(std::move(raw));
      continue;
    }
    const std::string channel = getStringValue(*message, "channel");
    if (equalsIgnoringCase(channel, "audio_command")) {
      if (auto err = runHandler(handlers.audioCommand, mod, *message, "local audio commands are not available")) {
        logf("Audio: Failed to handle command for mod {}: {}\n", mod.Name, err->message);
      }
      payload.handledLocal = true;
    } else if (equalsIgnoringCase(channel, "audio_sync_command")) {
      if (auto err = runHandler(handlers.syncCommand, mod, *message, "synced audio commands are not available")) {
        logf("Audio Sync: Failed to handle command for mod {}: {}\n", mod.Name, err->message);
        payload.retainedMessages.push_back(std::move(raw));
      }
      payload.handledLocal = true;
    } else {
      payload.remoteMessages.push_back(std::move(raw));
    }
  }
  return payload;
}

OutboxSender::OutboxSender(MonitoredMod mod, const RelayClient& relay, OutboxHandlers handlers,
                           const RunFlag& running, BackoffPolicy backoff)
    : mod_(std::move(mod)),
      file_(joinPath({mod_.DynamicDataPath, kOutboxFile})),
      relay_(relay),
      handlers_(std::move(handlers)),
      running_(running),
      backoff_(std::move(backoff)) {}

bool OutboxSender::inClientMode() const { return handlers_.currentMode && handlers_.currentMode() == "client"; }

void OutboxSender::note(const MailboxWrite& write) {
  if (!write.failed()) {
    reportedWriteFailure_.clear();
    return;
  }
  // Every pass tries again; one line says so until the failure changes or ends.
  if (write.error().message == reportedWriteFailure_) return;
  reportedWriteFailure_ = write.error().message;
  logf("Sender: Failed to rewrite outbox for {}: {}\n", mod_.Name, write.error().message);
}

PassResult OutboxSender::postVerbatim(const std::string& content) {
  // Waiting after a failure: the text is posted once the wait is over.
  if (!backoff_.mayPost()) return {};
  const PostResult result = relay_.post(content);
  if (result.outcome == PostOutcome::Accepted) {
    backoff_.succeeded();
    return {};
  }
  backoff_.failed(result.retryAfter);
  if (!running_.load()) return {.stop = true};
  logLine("Sender: Server failed. Will retry.");
  return {};
}

void OutboxSender::growBatchLimit() {
  // Doubled while nothing was refused; else halfway to the smallest refused part, so
  // the limit settles just below what the relay takes.
  if (smallestRefused_ == 0) {
    batchLimit_ *= 2;
  } else {
    batchLimit_ = std::max(batchLimit_, (batchLimit_ + smallestRefused_) / 2);
  }
}

void OutboxSender::forgetPartSizes() {
  batchLimit_ = 0;
  smallestRefused_ = 0;
  largestTaken_ = 0;
}

size_t OutboxSender::postInOrder(const std::vector<std::string>& values) {
  size_t dealt = 0;
  bool loggedTooLarge = false;
  while (dealt < values.size()) {
    const size_t count = batchLimit_ > 0 ? std::min(batchLimit_, values.size() - dealt) : values.size() - dealt;
    const auto first = values.begin() + static_cast<std::ptrdiff_t>(dealt);
    std::vector<std::string> part(first, first + static_cast<std::ptrdiff_t>(count));
    // Only the first refusal of a pass is logged: the halving that follows is expected.
    const PostResult result = relay_.post(marshalRawMessages(part), !loggedTooLarge);
    if (result.outcome == PostOutcome::Accepted) {
      backoff_.succeeded();
      dealt += count;
      largestTaken_ = std::max(largestTaken_, count);
      if (count == batchLimit_) growBatchLimit();
      continue;
    }
    if (result.outcome == PostOutcome::Failed) {
      backoff_.failed(result.retryAfter);
      break;
    }
    loggedTooLarge = true;
    if (count > 1) {
      smallestRefused_ = smallestRefused_ == 0 ? count : std::min(smallestRefused_, count);
      // Half as many, or as many as in a post the relay took when that is more (a part
      // no larger than one it took was refused for its bytes: halved).
      batchLimit_ = largestTaken_ < count ? std::max(count / 2, largestTaken_) : count / 2;
      continue;
    }
    // Too large even alone: set aside where the mod can find it, so the rest flows.
    if (auto write = appendRejected(mod_.DynamicDataPath, part); write.failed()) {
      logf("Sender: Failed to set aside a message for {} that the relay refuses as too large: {}\n", mod_.Name,
           write.error().message);
      rejectFailed_ = true;
      // Not worth another post until the wait is over (the value stays first).
      backoff_.failed();
      break;
    }
    logf("Sender: The relay refuses a message for {} as too large ({} bytes); moved to {}\n", mod_.Name,
         part.front().size(), kOutboxRejectedFile);
    ++dealt;
    // The refusals that led here may have been this value's doing alone.
    forgetPartSizes();
  }
  // The backlog is gone: the next outbox starts with one post again.
  if (dealt == values.size()) forgetPartSizes();
  return dealt;
}

PassResult OutboxSender::runPass() {
  using State = OutboxReading::State;
  if (inClientMode()) {
    // The outbox is left alone; it is only looked at to know whether anything waits.
    auto text = readMailboxFile(file_.path());
    std::string_view content = text ? trimSpace(*text) : std::string_view("[]");
    if (content.empty() || content == "[]") return {.idle = true};
    return {};
  }

  OutboxReading reading = file_.read();
  if (reading.state == State::Refused) {
    // Not a regular file, or too large: never read, never sent, logged once until
    // the reason changes. A change of the outbox wakes the sender again.
    if (reading.problem.message != reportedRefusal_) {
      reportedRefusal_ = reading.problem.message;
      logf("Sender: Skipping outbox for {}: {}\n", mod_.Name, reading.problem.message);
    }
    return {.idle = !file_.needsPasses()};
  }
  reportedRefusal_.clear();
  if (reading.state == State::Unreadable) return {};  // try again next tick
  if (reading.state == State::Missing) {
    note(file_.createEmpty());
    return {};
  }
  if (reading.state == State::NotAnArray) {
    // Not an array: the text is posted as it is and the file left exactly as the mod
    // wrote it (writing back the same text could only clobber a newer write).
    auto decoded = json::decodeRawArray(reading.text);
    logf("Sender: Failed to parse outbox for {}: {}\n", mod_.Name, decoded ? "" : decoded.error().message);
    return postVerbatim(reading.text);
  }

  // What the pass works on differs from the file's text when earlier rewrites still
  // owe something (values to put back, or a rewrite that failed).
  const std::string content = reading.owed ? json::encodeRawArray(reading.values) : reading.text;
  if (content.empty() || content == "[]") {
    if (reading.owed) note(file_.replace(reading, {}));
    // Not idle while the file still needs passes: a write into a displaced file shows
    // in no folder, and a failed rewrite is tried again.
    return {.idle = !file_.needsPasses()};
  }

  OutgoingPayload prepared = prepareOutgoingPayload(mod_, content, handlers_);
  if (prepared.error) {
    logf("Sender: Failed to parse outbox for {}: {}\n", mod_.Name, prepared.error->message);
    return postVerbatim(content);
  }

  // Every value read is replaced: handled ones vanish, the rest stay in order.
  const std::vector<std::string>& remote = prepared.remoteMessages;
  rejectFailed_ = false;
  // Waiting after a failed post: local commands still run, the rest waits in the outbox
  // whatever started this pass (a tick or a new write).
  const bool heldBack = !remote.empty() && !backoff_.mayPost();
  const size_t dealt = remote.empty() || heldBack ? 0 : postInOrder(remote);
  if (dealt == remote.size()) {
    note(file_.replace(reading, prepared.retainedMessages));
    return {};
  }
  std::vector<std::string> failureOutbox(remote.begin() + static_cast<std::ptrdiff_t>(dealt), remote.end());
  failureOutbox.insert(failureOutbox.end(), prepared.retainedMessages.begin(), prepared.retainedMessages.end());
  if (dealt > 0 || (prepared.handledLocal && marshalRawMessages(failureOutbox) != content) || reading.owed) {
    note(file_.replace(reading, std::move(failureOutbox)));
  }
  if (rejectFailed_ || heldBack) return {};
  if (!running_.load()) return {.stop = true};
  logLine("Sender: Server failed. Will retry.");
  return {};
}

void pollOutboxAndSend(const MonitoredMod& mod, WaitGroup& group, const RelayClient& relay,
                       const OutboxHandlers& handlers, const RunFlag& running) {
  pollOutboxAndSendWith(mod, group, relay, handlers, running, {});
}

void pollOutboxAndSendWith(const MonitoredMod& mod, WaitGroup& group, const RelayClient& relay,
                           const OutboxHandlers& handlers, const RunFlag& running,
                           OutboxLoopOptions options) {
  {
    OutboxSender sender(mod, relay, handlers, running, options.backoff);
    OutboxTick tick(mod.DynamicDataPath, std::string(kOutboxFile), running, options.startOnWrite);
    while (running.load()) {
      if (!tick.wait()) break;
      PassResult result;
      // A pass that throws (a handler, an allocation) ends that pass only: the sender
      // goes on with the next one.
      try {
        result = sender.runPass();
      } catch (const std::exception& error) {
        logf("Sender: Pass failed for {}: {}\n", mod.Name, error.what());
      } catch (...) {
        logf("Sender: Pass failed for {}: unknown exception\n", mod.Name);
      }
      if (result.stop) break;
      // An outbox with nothing in it costs no pass until it changes.
      if (result.idle) {
        tick.idleUntilChanged();
      } else {
        tick.busy();
      }
    }
  }
  group.done();
}

}  // namespace corvane
