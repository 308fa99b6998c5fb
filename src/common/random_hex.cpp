/*
 * Turns bytes into lowercase hex, two characters per byte, and draws random bytes from OpenSSL's
 * RAND_bytes for randomHex.
 */
#include "common/random_hex.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <vector>

namespace corvane {

std::string hexEncode(std::span<const uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    // High half-byte first: 0xa5 gives "a5".
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0f]);
  }
  return out;
}

Result<std::string> randomHex(std::size_t count) {
  std::vector<uint8_t> bytes(count);
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    char text[256];
    // The first code in OpenSSL's error queue becomes the error message's text.
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    return Error{std::string("random source failed: ") + text};
  }
  return hexEncode(bytes);
}

}  // namespace corvane
