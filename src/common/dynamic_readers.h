#pragma once
// Lenient readers for fields of decoded JSON objects. Mods write their fields loosely
// (a volume as the text "0.5", a flag as "yes", an id as a number); these turn such a
// field into what the caller wants and never fail: an unreadable field gives the empty
// text, false, no value or the caller's fallback. Every field read of a decoded message,
// event or service answer goes through them.
//
// A value is passed as a pointer: nullptr means the key is absent, which reads exactly
// like JSON null. `field(object, key)` gives that pointer; the (object, key) overloads
// combine both steps.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace corvane {

/// The member `key` (exact, case-sensitive) of `object`; nullptr when `object` is not
/// an object or has no such member.
const json::Value* field(const json::Value& object, std::string_view key);

/// A string trimmed of surrounding white space; booleans as "true"/"false", integers in
/// decimal, doubles in shortest form with an exponent when the decimal exponent is below
/// -4 or at least 6 ("1e+06", "1.5", "42"); arrays and objects as compact JSON;
/// absent or null as "".
std::string getStringValue(const json::Value* value);

/// true for JSON true, a non-zero number, or a string that trimmed and lower-cased is
/// "1", "true", "yes" or "on"; false for everything else.
bool getBoolValue(const json::Value* value);

/// A number as a double; for a string, the number scanned from the start of the trimmed
/// text (sign, digits, decimal point, exponent; the rest ignored). nullopt otherwise.
std::optional<double> getFloatValue(const json::Value* value);

/// An integer as is; a double truncated toward zero; a string that trimmed is exactly a
/// base-10 integer ("1.5" is not). `fallback` for everything else, including doubles
/// outside the signed 64-bit range and unsigned integers above it.
int64_t getInt64Value(const json::Value* value, int64_t fallback);

/// A number as a double; a string whose whole trimmed text is a decimal number.
/// `fallback` for everything else.
double getFloat64Value(const json::Value* value, double fallback);

std::string getStringValue(const json::Value& object, std::string_view key);
bool getBoolValue(const json::Value& object, std::string_view key);
std::optional<double> getFloatValue(const json::Value& object, std::string_view key);
int64_t getInt64Value(const json::Value& object, std::string_view key, int64_t fallback);
double getFloat64Value(const json::Value& object, std::string_view key, double fallback);

/// Text without leading and trailing white space (ASCII and Unicode spaces).
std::string_view trimSpace(std::string_view text);

/// The %g-style text of a double with shortest round-trip digits: "1e+06", "1.5e-05",
/// "0.0001", "123456", "NaN", "+Inf".
std::string formatGeneralNumber(double value);

}  // namespace corvane
