#pragma once
// application/x-www-form-urlencoded bodies and URL query strings.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace corvane::relay {

/// The fields of a form or query in their order; a name may appear more than once.
class FormFields {
 public:
  void add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  /// The first value given for `name`.
  std::optional<std::string> find(std::string_view name) const;
  size_t size() const { return fields_.size(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

/// Percent-decodes one name or value: "+" is a space, "%XX" a byte. Other bytes pass
/// as they are (clients such as `curl -d` leave JSON punctuation unescaped).
/// Fails on a "%" not followed by two hex digits.
Result<std::string> decodeFormComponent(std::string_view text);

/// Splits "a=1&b=2" into fields and decodes them. Empty pieces ("a=1&&b=2") are
/// skipped; a piece without "=" is a name with an empty value.
Result<FormFields> decodeForm(std::string_view text);

/// A decimal integer field (optional sign, digits only); `fallback` when absent or empty.
Result<int64_t> integerField(const FormFields& fields, std::string_view name, int64_t fallback);

}  // namespace corvane::relay
