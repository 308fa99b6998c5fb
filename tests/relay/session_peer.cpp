/*
 * SessionPeer acts as one relay client calling corvane.audio_session services. callAll posts a
 * batch of service_request messages whose req_ids are token_N, then polls and picks each answer
 * out by req_id. poll keeps one cursor across calls and sorts what it reads: service responses
 * into answers_ by req_id, and audio_session_event events into events_, so either kind is kept
 * until it is asked for. moveTo swaps only the connection, keeping the token, request count and
 * cursor, so a peer can continue through another relay.
 */
#include "session_peer.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace corvane::testing {

SessionPeer::SessionPeer(const std::string& baseUrl, std::string token)
    : http_(std::make_unique<RelayClient>(baseUrl, token)), token_(std::move(token)) {}

void SessionPeer::moveTo(const std::string& baseUrl) { http_ = std::make_unique<RelayClient>(baseUrl, token_); }

// Each id takes the next value of requests_, so ids never repeat within one peer. An id with no
// answer is reported as a test failure and yields an empty object, so callers indexing into the
// answer still get a value.
std::vector<json::Value> SessionPeer::callAll(const std::vector<std::pair<std::string, json::Value>>& calls) {
  json::Value messages = json::Value::array();
  std::vector<std::string> ids;
  for (const auto& [service, payload] : calls) {
    ids.push_back(token_ + "_" + std::to_string(++requests_));
    messages.push_back({{"channel", "service_request"},
                        {"sessionId", "app-" + token_},
                        {"req_id", ids.back()},
                        {"service", "corvane.audio_session." + service},
                        {"payload", payload}});
  }
  auto sent = http_->send(json::dump(messages));
  EXPECT_EQ(sent.status, 200) << sent.body;
  poll();
  std::vector<json::Value> answers;
  for (const auto& id : ids) {
    auto it = answers_.find(id);
    if (it == answers_.end()) {
      ADD_FAILURE() << "no answer to " << id;
      answers.push_back(json::Value::object());
      continue;
    }
    answers.push_back(it->second);
    answers_.erase(it);
  }
  return answers;
}

// Reads until an answer comes back empty. max keeps the cursor from moving back if an answer
// reports a lower lastEventId.
void SessionPeer::poll() {
  for (;;) {
    auto envelope = envelopeOf(http_->receive(0, cursor_));
    cursor_ = std::max(cursor_, envelope.lastEventId);
    for (auto& event : envelope.events) {
      if (event.value("channel", "") == "service_response") answers_[event.value("req_id", "")] = event;
      if (event.value("channel", "") == "audio_session_event") events_.push_back(event);
    }
    if (envelope.events.empty()) return;
  }
}

}  // namespace corvane::testing
