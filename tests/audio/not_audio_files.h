#pragma once
// Contents a mod may name ".mp3" that hold no MPEG audio at all.
#include <random>
#include <string>

namespace corvane::testing {

/// A smallest valid PNG (one red pixel): signature, header, compressed row, end.
inline std::string smallPng() {
  const std::string hex =
      "89504e470d0a1a0a"
      "0000000d4948445200000001000000010802000000907753de"
      "0000000c49444154789c63f8cfc0000003010100c9fe92ef"
      "0000000049454e44ae426082";
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

/// `n` random bytes, the same ones every run.
inline std::string randomBytes(size_t n) {
  std::mt19937 generator(22);
  std::string bytes(n, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(generator() & 0xff);
  return bytes;
}

}  // namespace corvane::testing
