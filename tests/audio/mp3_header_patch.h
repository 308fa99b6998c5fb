#pragma once
// Crafted MP3 files for the decoder's robustness tests: a real fixture whose Xing/Info
// header is made to claim a frame count the file cannot hold.
#include <cstdint>
#include <stdexcept>
#include <string>

namespace corvane::testing {

/// `mp3` with the frame-count field of its Xing/Info header set to `frames`.
inline std::string withClaimedFrameCount(std::string mp3, uint32_t frames) {
  size_t tag = mp3.find("Info");
  if (tag == std::string::npos) tag = mp3.find("Xing");
  if (tag == std::string::npos || tag + 12 > mp3.size()) throw std::runtime_error("no Xing/Info header");
  // Big-endian flags follow the tag; bit 0 says a frame count comes next.
  if ((static_cast<uint8_t>(mp3[tag + 7]) & 1) == 0) throw std::runtime_error("Info header without frame count");
  for (int i = 0; i < 4; ++i) mp3[tag + 8 + i] = static_cast<char>((frames >> (24 - 8 * i)) & 0xff);
  return mp3;
}

}  // namespace corvane::testing
