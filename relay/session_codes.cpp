/*
 * Normalises typed codes to "XXXXX-XXXXX" and makes new ones. A new code takes ten bytes from
 * OpenSSL's random source, maps each onto the 32-character alphabet, and passes the result through
 * the same normaliser.
 */
#include "relay/session_codes.h"

#include <openssl/rand.h>

#include <array>
#include <cctype>

#include "common/dynamic_readers.h"

namespace corvane::relay {

namespace {
constexpr size_t kCodeLength = 10;
constexpr size_t kGroupLength = 5;
}  // namespace

std::string normalizeSessionCode(std::string_view text) {
  std::string bare;
  for (char c : trimSpace(text)) {
    if (c == '-' || std::isspace(static_cast<unsigned char>(c))) continue;
    bare.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  // Characters are not checked against the alphabet: "abcde 01234" becomes ABCDE01234 and then
  // "ABCDE-01234".
  if (bare.size() != kCodeLength) return {};
  return bare.substr(0, kGroupLength) + "-" + bare.substr(kGroupLength);
}

Result<std::string> newSessionCode() {
  static_assert(kSessionCodeAlphabet.size() == 32);
  std::array<unsigned char, kCodeLength> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return Error{"the random source failed; no session code could be made"};
  }
  std::string bare;
  // Because 256 is a multiple of 32, b % 32 gives each character exactly eight byte values.
  for (unsigned char b : bytes) bare.push_back(kSessionCodeAlphabet[b % kSessionCodeAlphabet.size()]);
  return normalizeSessionCode(bare);
}

}  // namespace corvane::relay
