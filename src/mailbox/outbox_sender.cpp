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
                           const std::atomic<bool>& running)
    : mod_(std::move(mod)),
      file_(joinPath({mod_.DynamicDataPath, kOutboxFile})),
      relay_(relay),
      handlers_(std::move(handlers)),
      running_(running) {}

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
  if (relay_.post(content) != PostOutcome::Accepted) {
    if (!running_.load()) return {.stop = true};
    logLine("Sender: Server failed. Will retry.");
  }
  return {};
}

size_t OutboxSender::postInOrder(const std::vector<std::string>& values, size_t from, size_t to, bool first) {
  std::vector<std::string> part(values.begin() + static_cast<std::ptrdiff_t>(from),
                                values.begin() + static_cast<std::ptrdiff_t>(to));
  const PostOutcome outcome = relay_.post(marshalRawMessages(part), first);
  if (outcome == PostOutcome::Accepted) return to - from;
  if (outcome == PostOutcome::Failed) return 0;
  if (to - from == 1) {
    // Too large even alone: set aside where the mod can find it, so the rest flows.
    if (auto write = appendRejected(mod_.DynamicDataPath, part); write.failed()) {
      logf("Sender: Failed to set aside a message for {} that the relay refuses as too large: {}\n", mod_.Name,
           write.error().message);
      rejectFailed_ = true;
      return 0;
    }
    logf("Sender: The relay refuses a message for {} as too large ({} bytes); moved to {}\n", mod_.Name,
         part.front().size(), kOutboxRejectedFile);
    return 1;
  }
  const size_t middle = from + (to - from) / 2;
  const size_t front = postInOrder(values, from, middle, false);
  if (front < middle - from) return front;
  return front + postInOrder(values, middle, to, false);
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
  const size_t dealt = remote.empty() ? 0 : postInOrder(remote, 0, remote.size(), true);
  if (dealt == remote.size()) {
    note(file_.replace(reading, prepared.retainedMessages));
    return {};
  }
  std::vector<std::string> failureOutbox(remote.begin() + static_cast<std::ptrdiff_t>(dealt), remote.end());
  failureOutbox.insert(failureOutbox.end(), prepared.retainedMessages.begin(), prepared.retainedMessages.end());
  if (dealt > 0 || (prepared.handledLocal && marshalRawMessages(failureOutbox) != content) || reading.owed) {
    note(file_.replace(reading, std::move(failureOutbox)));
  }
  if (rejectFailed_) return {};
  if (!running_.load()) return {.stop = true};
  logLine("Sender: Server failed. Will retry.");
  return {};
}

void pollOutboxAndSend(const MonitoredMod& mod, WaitGroup& group, const RelayClient& relay,
                       const OutboxHandlers& handlers, const std::atomic<bool>& running) {
  pollOutboxAndSendWith(mod, group, relay, handlers, running, {});
}

void pollOutboxAndSendWith(const MonitoredMod& mod, WaitGroup& group, const RelayClient& relay,
                           const OutboxHandlers& handlers, const std::atomic<bool>& running,
                           OutboxLoopOptions options) {
  {
    OutboxSender sender(mod, relay, handlers, running);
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
