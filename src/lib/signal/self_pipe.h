#pragma once
// The self-pipe: a signal handler may only make async-signal-safe calls, so it wakes
// a waiting thread by writing one byte into a pipe that thread polls.
#include <optional>

#include "common/unique_fd.h"

namespace corvane {

class SelfPipe {
 public:
  /// Both ends non-blocking and close-on-exec. When the pipe cannot be made, `notify`
  /// does nothing and `waitForByte` returns at once with nothing.
  SelfPipe();
  SelfPipe(const SelfPipe&) = delete;
  SelfPipe& operator=(const SelfPipe&) = delete;

  /// Writes `byte`. Async-signal-safe; errno is kept. When the pipe is full the byte is
  /// dropped: the reader has wake-ups waiting already.
  void notify(char byte) const noexcept;

  /// Blocks until a byte can be read and returns it; nothing on an error of the pipe.
  std::optional<char> waitForByte() const;

 private:
  UniqueFd readEnd_;
  UniqueFd writeEnd_;
};

}  // namespace corvane
