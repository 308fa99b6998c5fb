#include "mailbox/outbox_sender.h"

#include <algorithm>
#include <utility>

#include "common/log.h"
#include "common/paths.h"
#include "mailbox/dynamic_readers.h"
#include "mailbox/mailbox_files.h"
#include "mailbox/outbox_sender_rewrite.h"

namespace corvane {

namespace {

constexpr int kDisplacedQuietLooks = 4;
constexpr int kDisplacedWriteLooks = 40;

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
      outboxPath_(joinPath({mod_.DynamicDataPath, kOutboxFile})),
      relay_(relay),
      handlers_(std::move(handlers)),
      running_(running) {}

void OutboxSender::recordSlipped(std::vector<std::string> values, std::vector<std::string> written) {
  if (!slipped_) slipped_.emplace();
  slipped_->values.insert(slipped_->values.end(), std::make_move_iterator(values.begin()),
                          std::make_move_iterator(values.end()));
  slipped_->written = std::move(written);
}

void OutboxSender::rewrite(const std::vector<std::string>& worked, const std::vector<std::string>& taken,
                           std::vector<std::string> keep) {
  // Recorded values this pass delivered (posted or handled) leave the record: a stale
  // write of the mod can only bring them back, never lose them.
  if (slipped_) {
    std::erase_if(slipped_->values, [&](const std::string& value) {
      return std::find(worked.begin(), worked.end(), value) != worked.end() &&
             std::find(keep.begin(), keep.end(), value) == keep.end();
    });
  }
  SlippedValues slipped;
  rewriteOutbox(outboxPath_, taken, std::move(keep), &slipped, &displaced_);
  if (!slipped.values.empty()) recordSlipped(std::move(slipped.values), std::move(slipped.written));
  if (slipped_ && slipped_->values.empty()) slipped_.reset();
}

void OutboxSender::lookAgainAtDisplacedOutboxes() {
  std::erase_if(displaced_, [&](DisplacedOutbox& file) {
    auto late = lateValuesIn(file);
    ++file.looks;
    // A write still in progress is waited for up to a second; an unchanged file is
    // watched for a few ticks (a mod's open that began before the exchange).
    if (!late) return file.looks >= kDisplacedWriteLooks;
    if (late->empty()) return file.looks >= kDisplacedQuietLooks;
    recordSlipped(std::move(*late), file.written);
    return true;
  });
}

bool OutboxSender::inClientMode() const { return handlers_.currentMode && handlers_.currentMode() == "client"; }

PassResult OutboxSender::runPass() {
  if (inClientMode()) {
    // The outbox is left alone; it is only looked at to know whether anything waits.
    auto text = readFile(outboxPath_);
    std::string_view content = text ? trimSpace(*text) : std::string_view("[]");
    if (content.empty() || content == "[]") return {.idle = true};
    return {};
  }

  lookAgainAtDisplacedOutboxes();
  auto snapshot = readOutboxSettled(outboxPath_);
  if (!snapshot) return {};  // unreadable: try again next tick
  if (!snapshot->exists) {
    createEmptyOutbox(outboxPath_);
    return {};
  }
  std::string content(trimSpace(snapshot->text));
  // Values merged from writes that slipped into a rewrite must stay in the outbox
  // until they are delivered: a mod that read the file before that rewrite may write
  // back a version without them. Only a whole reading can show them missing (a blank
  // one may be a mod's write caught between its truncation and its data).
  std::vector<std::string> worked = snapshot->elements.value_or(std::vector<std::string>{});
  bool restored = false;
  if (slipped_ && snapshot->elements && !content.empty()) {
    if (auto elements = restoreSlippedValues(*slipped_, *snapshot->elements)) {
      worked = std::move(*elements);
      content = json::encodeRawArray(worked);
      restored = true;
    }
  }
  // Not idle while displaced files are watched: a write into one shows in no folder.
  if (content.empty() || content == "[]") return {.idle = displaced_.empty()};

  OutgoingPayload prepared = prepareOutgoingPayload(mod_, content, handlers_);
  if (prepared.error) {
    // Not an array: the text is posted as it is and the file left exactly as the mod
    // wrote it (writing back the same text could only clobber a newer write).
    logf("Sender: Failed to parse outbox for {}: {}\n", mod_.Name, prepared.error->message);
    if (!relay_.sendToServer(content)) {
      if (!running_.load()) return {.stop = true};
      logLine("Sender: Server failed. Will retry.");
    }
    return {};
  }

  // Every value read is replaced: handled ones vanish, the rest stay in order.
  const std::vector<std::string>& taken = *snapshot->elements;
  const std::string remotePayload = marshalRawMessages(prepared.remoteMessages);
  if (remotePayload == "[]") {
    rewrite(worked, taken, prepared.retainedMessages);
    return {};
  }
  if (relay_.sendToServer(remotePayload)) {
    rewrite(worked, taken, prepared.retainedMessages);
    return {};
  }
  std::vector<std::string> failureOutbox = prepared.remoteMessages;
  failureOutbox.insert(failureOutbox.end(), prepared.retainedMessages.begin(), prepared.retainedMessages.end());
  if ((prepared.handledLocal && marshalRawMessages(failureOutbox) != content) || restored) {
    rewrite(worked, taken, std::move(failureOutbox));
  }
  if (!running_.load()) return {.stop = true};
  logLine("Sender: Server failed. Will retry.");
  return {};
}

void pollOutboxAndSend(const MonitoredMod& mod, WaitGroup& group, const RelayClient& relay,
                       const OutboxHandlers& handlers, const std::atomic<bool>& running) {
  {
    OutboxSender sender(mod, relay, handlers, running);
    OutboxTick tick(mod.DynamicDataPath, std::string(kOutboxFile), running);
    while (running.load()) {
      if (!tick.wait()) break;
      PassResult result = sender.runPass();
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
