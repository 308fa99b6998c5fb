/*
 * Cuts the first JSON value out of a request body with a bracket scan, then hands only that text
 * to the JSON record reader to fill the mode or mute fields. Anything after the value never
 * reaches the parser.
 */
#include "ui/request_body.h"

#include "common/json.h"

namespace corvane::ui {

namespace {

constexpr std::string_view kWhitespace = " \t\r\n";

}  // namespace

std::string_view firstJsonValue(std::string_view body) {
  size_t start = body.find_first_not_of(kWhitespace);
  if (start == std::string_view::npos) return {};
  body.remove_prefix(start);
  // A scalar such as true is returned with everything after it, so the parser judges it.
  if (body.front() != '{' && body.front() != '[') return body;
  // Brackets inside strings do not count; an escape hides the character after it.
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      // Closing depth ends the value: for {"a":[1]} x the final brace is at index 8, giving the
      // first nine characters.
      if (--depth == 0) return body.substr(0, i + 1);
    }
  }
  return {};
}

Result<ModeBody> decodeModeBody(std::string_view body) {
  static const Error invalid{"Invalid request body"};
  std::string_view value = firstJsonValue(body);
  if (value.empty()) return invalid;
  // Only an object is a mode body: null is refused like any other value.
  if (value.front() != '{') return invalid;
  ModeBody decoded;
  json::RecordReader reader(value);
  reader.string("mode", decoded.mode);
  reader.string("join_code", decoded.joinCode);
  if (reader.error()) return invalid;
  return decoded;
}

std::optional<bool> decodeMuteBody(std::string_view body) {
  std::string_view value = firstJsonValue(body);
  if (value.empty()) return std::nullopt;
  json::RecordReader reader(value);
  json::Value muted;
  reader.value("muted", muted);
  // An absent or non-boolean "muted" gives nullopt, and the mute route then toggles instead.
  if (reader.error() || !muted.is_boolean()) return std::nullopt;
  return muted.get<bool>();
}

}  // namespace corvane::ui
