/*
 * A client's compact JSON object is rewritten member by member: every member except the stamp keys
 * is copied, then the relay's id and timestamp are appended. Objects the relay built go through
 * the JSON library instead. The scanners rely on compact text, so a key's closing quote is
 * followed directly by ':' and then its value.
 */
#include "relay/event_stamp.h"

#include <algorithm>
#include <cctype>

#include "common/json.h"

namespace corvane::relay {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// End of the string literal starting at `at` (the opening quote) in compact JSON.
size_t skipString(std::string_view text, size_t at) {
  for (size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      // A backslash skips the character after it, so an escaped quote does not end the string.
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return text.size();
}

// End of the value starting at `at`: the next ',' or '}' / ']' outside any nesting.
size_t skipValue(std::string_view text, size_t at) {
  int depth = 0;
  size_t i = at;
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') {
      i = skipString(text, i);
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      // A closing bracket at depth 0 belongs to the enclosing object, so the value ends just
      // before it.
      if (depth == 0) return i;
      --depth;
    } else if (c == ',' && depth == 0) {
      return i;
    }
    ++i;
  }
  return i;
}

// The key text a string literal stands for (escapes such as \u005f resolved).
std::string keyOf(std::string_view literal) {
  // Without escapes, the key is the literal minus its quotes. With escapes, the JSON reader
  // resolves them, so an escaped spelling of a stamp key is still dropped.
  if (literal.find('\\') == std::string_view::npos) return std::string(literal.substr(1, literal.size() - 2));
  auto parsed = json::parse(literal);
  return parsed && parsed->is_string() ? parsed->get<std::string>() : std::string(literal);
}

bool isStampKey(std::string_view key) {
  return equalsIgnoringCase(key, kEventIdKey) || equalsIgnoringCase(key, kTimestampKey);
}

}  // namespace

std::string stampMessage(std::string_view compactMessage, int64_t eventId, int64_t serverTimestamp) {
  if (compactMessage.size() < 2 || compactMessage.front() != '{') return std::string(compactMessage);
  std::string out = "{";
  size_t i = 1;
  // The scan stops at the first byte that is not a key's quote, such as the closing brace. For
  // example, {"a":1,"server_timestamp":5} with id 7 and time 9 becomes
  // {"a":1,"bridge_event_id":7,"server_timestamp":9}.
  while (i < compactMessage.size() && compactMessage[i] == '"') {
    size_t keyEnd = skipString(compactMessage, i);
    size_t valueEnd = skipValue(compactMessage, keyEnd + 1);
    if (!isStampKey(keyOf(compactMessage.substr(i, keyEnd - i)))) {
      out.append(compactMessage.substr(i, valueEnd - i));
      // Every kept member gets a trailing comma, which the appended stamp keys then follow.
      out.push_back(',');
    }
    i = valueEnd < compactMessage.size() && compactMessage[valueEnd] == ',' ? valueEnd + 1 : valueEnd;
  }
  out.append("\"bridge_event_id\":");
  out.append(std::to_string(eventId));
  out.append(",\"server_timestamp\":");
  out.append(std::to_string(serverTimestamp));
  out.push_back('}');
  return out;
}

std::string stampBuiltEvent(json::Value event, int64_t eventId, int64_t serverTimestamp) {
  event[std::string(kEventIdKey)] = eventId;
  event[std::string(kTimestampKey)] = serverTimestamp;
  return json::dump(event);
}

std::string renderEvent(const NewEvent& event, int64_t eventId, int64_t serverTimestamp) {
  // A built event whose text does not parse falls back to the textual stamp.
  if (event.built) {
    if (auto value = json::parse(event.text)) return stampBuiltEvent(std::move(*value), eventId, serverTimestamp);
  }
  return stampMessage(event.text, eventId, serverTimestamp);
}

}  // namespace corvane::relay
