#pragma once
// The control page, built into the executable from src/ui/index.html (never read from
// disk at run time).
#include <string_view>

namespace corvane::ui {

/// The bytes of "ui/index.html" exactly as in the source tree.
std::string_view embeddedIndexHtml();

}  // namespace corvane::ui
