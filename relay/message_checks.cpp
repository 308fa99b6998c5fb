#include "relay/message_checks.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdlib>

#include "common/json.h"

namespace corvane::relay {

namespace {

// The names are kept lower-case, because both the search and the final comparison lower only the
// message side.
constexpr std::array<std::string_view, 5> kReservedChannels = {
    "service_response", "audio_session_event", "audio_response", "audio_event", "corvane_status"};

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

// Trimming lets a channel such as " Audio_Event " still match once it is lowered.
std::string trimmed(std::string_view text) {
  auto isBlank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// Length of the well-formed UTF-8 sequence starting at text[at] (a byte >= 0x80), or 0.
// Overlong forms, surrogates and code points above U+10FFFF are not well formed.
size_t utf8SequenceLength(std::string_view text, size_t at) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(at);
  size_t length;
  // Four leads narrow the second byte. 0xE0 needs A0 or more, ruling out overlong forms, and 0xED
  // allows at most 9F, ruling out surrogates. 0xF0 needs 90 or more, and 0xF4 allows at most 8F,
  // ruling out code points above U+10FFFF.
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  // Leads 0x80 to 0xC1 and above 0xF4 never start a sequence, so they fall through to return 0.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; E2 82 AC passes every check here and
  // gives 3.
  if (at + length > text.size()) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
  }
  return length;
}

bool isNumberChar(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

}  // namespace

namespace {

std::optional<std::string> undecodableReasonWithin(std::string_view text, int maxDepth) {
  int depth = 0;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') {
      // Inside a string, brackets and digits are only content, so everything up to the closing
      // quote is consumed here.
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') {
          ++i;  // escapes are ASCII; the compactor has checked them
        } else if (static_cast<unsigned char>(text[i]) >= 0x80) {
          size_t length = utf8SequenceLength(text, i);
          if (length == 0) return "json_payload holds invalid UTF-8";
          // This skips the continuation bytes; the loop's ++i passes the last one.
          i += length - 1;
        }
      }
      ++i;
    } else if (c == '{' || c == '[') {
      // The 65th bracket opened in a row is refused. The payload call passes 65, so its outer
      // array plus 64 levels still fit.
      if (++depth > maxDepth) return "json_payload nests deeper than 64 levels";
      ++i;
    } else if (c == '}' || c == ']') {
      --depth;
      ++i;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      size_t end = i;
      while (end < text.size() && isNumberChar(text[end])) ++end;
      std::string number(text.substr(i, end - i));
      if (!std::isfinite(std::strtod(number.c_str(), nullptr))) {
        return "json_payload holds a number beyond the range of a double";
      }
      i = end;
    } else {
      // Commas, colons, whitespace and literals are skipped.
      ++i;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> undecodableReason(std::string_view compactMessage) {
  return undecodableReasonWithin(compactMessage, kMaxMessageDepth);
}

std::optional<std::string> undecodablePayloadReason(std::string_view payload) {
  return undecodableReasonWithin(payload, kMaxMessageDepth + 1);
}

std::optional<std::string> reservedChannelOf(std::string_view message) {
  if (message.empty() || message.front() != '{') return std::nullopt;
  // Most messages are plain: decode only those whose text names a reserved channel
  // (or could hide one behind \u escapes).
  bool mayBeReserved = message.find("\\u") != std::string_view::npos;
  for (auto name : kReservedChannels) {
    if (mayBeReserved) break;
    // Each message byte is lowered before it is compared, which makes the search ignore case.
    mayBeReserved = std::search(message.begin(), message.end(), name.begin(), name.end(),
                                [](char a, char b) { return lower(a) == b; }) != message.end();
  }
  if (!mayBeReserved) return std::nullopt;
  auto parsed = json::parse(message);
  // Text that fails to parse, or is not an object, is not reported here.
  if (!parsed || !parsed->is_object()) return std::nullopt;
  for (const auto& [key, value] : parsed->items()) {
    // Every key that lowers to "channel" is checked, so a message cannot hide one behind a
    // harmless "channel" key.
    if (!value.is_string() || lowered(key) != "channel") continue;
    std::string channel = lowered(trimmed(value.get<std::string>()));
    if (std::find(kReservedChannels.begin(), kReservedChannels.end(), channel) != kReservedChannels.end()) {
      return channel;
    }
  }
  return std::nullopt;
}

}  // namespace corvane::relay
