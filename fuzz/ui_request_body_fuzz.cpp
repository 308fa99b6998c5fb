// The control page API's request bodies, which any local page can send: the first
// JSON value of a body is cut out by a bracket scan before it is decoded, so the scan
// must stay inside the body and agree with the JSON reader on what it accepts.
#include "fuzz/fuzz_check.h"
#include "ui/request_body.h"

using corvane::fuzz::check;
namespace ui = corvane::ui;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body = corvane::fuzz::textOf(data, size);
  const std::string_view first = ui::firstJsonValue(body);
  if (!first.empty()) {
    // A view into the body itself, ending at or before its end.
    check(first.data() >= body.data() && first.data() + first.size() <= body.data() + body.size(),
          "the first value lies inside the body");
    check(first.front() != ' ' && first.front() != '\n' && first.front() != '\t' && first.front() != '\r',
          "leading whitespace is skipped");
    if (first.front() == '{' || first.front() == '[') {
      check(first.back() == '}' || first.back() == ']', "an object or array ends at a closing bracket");
    }
  }
  auto mode = ui::decodeModeBody(body);
  if (!mode) check(mode.error().message == "Invalid request body", "a refused mode body has the one message");
  (void)ui::decodeMuteBody(body);
  return 0;
}
