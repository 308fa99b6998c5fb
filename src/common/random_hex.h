#pragma once
// Cryptographic random bytes and their lowercase hexadecimal text.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/error.h"

namespace corvane {

/// `count` bytes from the system's cryptographic random source, as lowercase hex
/// (most significant half-byte first). Fails only when the source fails.
Result<std::string> randomHex(std::size_t count);

std::string hexEncode(std::span<const uint8_t> bytes);

}  // namespace corvane
