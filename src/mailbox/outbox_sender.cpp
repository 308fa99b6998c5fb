#include "mailbox/outbox_sender.h"

#include <chrono>
#include <thread>
#include <utility>

#include "common/log.h"
#include "common/paths.h"
#include "mailbox/dynamic_readers.h"
#include "mailbox/mailbox_files.h"
#include "mailbox/outbox_sender_rewrite.h"

namespace corvane {

namespace {

using namespace std::chrono_literals;

constexpr auto kOutboxTick = 25ms;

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

bool OutboxSender::inClientMode() const { return handlers_.currentMode && handlers_.currentMode() == "client"; }

bool OutboxSender::runPass() {
  if (inClientMode()) return true;

  auto snapshot = readOutboxSettled(outboxPath_);
  if (!snapshot) return true;  // unreadable: try again next tick
  if (!snapshot->exists) {
    createEmptyOutbox(outboxPath_);
    return true;
  }
  const std::string content(trimSpace(snapshot->text));
  if (content.empty() || content == "[]") return true;

  OutgoingPayload prepared = prepareOutgoingPayload(mod_, content, handlers_);
  if (prepared.error) {
    // Not an array: the text is posted as it is and the file left exactly as the mod
    // wrote it (writing back the same text could only clobber a newer write).
    logf("Sender: Failed to parse outbox for {}: {}\n", mod_.Name, prepared.error->message);
    if (!relay_.sendToServer(content)) {
      if (!running_.load()) return false;
      logLine("Sender: Server failed. Will retry.");
    }
    return true;
  }

  // Every value read is replaced: handled ones vanish, the rest stay in order.
  const std::vector<std::string>& taken = *snapshot->elements;
  const std::string remotePayload = marshalRawMessages(prepared.remoteMessages);
  if (remotePayload == "[]") {
    rewriteOutbox(outboxPath_, taken, prepared.retainedMessages);
    return true;
  }
  if (relay_.sendToServer(remotePayload)) {
    rewriteOutbox(outboxPath_, taken, prepared.retainedMessages);
    return true;
  }
  std::vector<std::string> failureOutbox = prepared.remoteMessages;
  failureOutbox.insert(failureOutbox.end(), prepared.retainedMessages.begin(), prepared.retainedMessages.end());
  if (prepared.handledLocal && marshalRawMessages(failureOutbox) != content) {
    rewriteOutbox(outboxPath_, taken, std::move(failureOutbox));
  }
  if (!running_.load()) return false;
  logLine("Sender: Server failed. Will retry.");
  return true;
}

void pollOutboxAndSend(const MonitoredMod& mod, WaitGroup& group, const RelayClient& relay,
                       const OutboxHandlers& handlers, const std::atomic<bool>& running) {
  OutboxSender sender(mod, relay, handlers, running);
  auto nextTick = std::chrono::steady_clock::now() + kOutboxTick;
  while (running.load()) {
    std::this_thread::sleep_until(nextTick);
    if (!running.load()) break;
    if (!sender.runPass()) break;
    // Ticks missed during a long pass are not queued beyond one: the next pass starts
    // at once, then the rhythm resumes on the original phase.
    nextTick += kOutboxTick;
    auto now = std::chrono::steady_clock::now();
    if (nextTick < now) nextTick += ((now - nextTick) / kOutboxTick) * kOutboxTick;
  }
  group.done();
}

}  // namespace corvane
