// The MP3 decoder's front: headers (ID3, Xing/Info, LAME), the length estimate that
// sizes the output buffer, and frame handling, fed from an in-memory file.
#include <sys/mman.h>
#include <unistd.h>

#include "audio/pcm_decoder.h"
#include "common/unique_fd.h"
#include "fuzz/fuzz_check.h"

using corvane::fuzz::check;

namespace {
// Headers and a few frames are all that matter here; longer inputs only slow the run.
constexpr size_t kMaxInput = 64 * 1024;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  corvane::UniqueFd file(::memfd_create("mp3_front_fuzz", MFD_CLOEXEC));
  check(file.get() >= 0, "memfd_create works");
  for (size_t written = 0; written < size;) {
    ssize_t n = ::write(file.get(), data + written, size - written);
    check(n > 0, "the whole input is written");
    written += static_cast<size_t>(n);
  }
  check(::lseek(file.get(), 0, SEEK_SET) == 0, "the file rewinds");

  auto decoded = corvane::decodeMp3(file.get());
  if (!decoded) return 0;
  check(decoded->data.size() % 4 == 0, "output is whole stereo 16-bit frames");
  check(decoded->rate > 0 || decoded->data.empty(), "audio comes with its rate");
  return 0;
}
