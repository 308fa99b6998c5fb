/*
 * Turns a fault signal or an exception escaping the main flow into a timestamped "Fatal panic" log
 * line with a stack dump, then releases the instance lock, closes the log and exits with status 0.
 * The signal path uses only fixed buffers, arithmetic and signal-safe calls, on a preallocated
 * alternate stack. armFatalErrorGuard must run before any fault is expected, because it caches the
 * UTC offset and loads the unwinder that the handler later relies on.
 */
#include "app/fatal_guard.h"

#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "app/instance_lock.h"
#include "common/log.h"

namespace corvane {

namespace {

constexpr int kMaxFrames = 64;
long utcOffsetSeconds = 0;  // cached when armed: localtime is not async-signal-safe
// This is the stack that SA_ONSTACK switches to, so a fault caused by exhausting the normal stack
// can still run onFault.
alignas(16) char alternateStack[64 * 1024];

// A small fixed buffer writer for the fault handler (no allocation).
struct SignalText {
  // The text is never NUL-terminated; length alone says how many bytes are valid.
  char text[512];
  size_t length = 0;
  // Input beyond 511 bytes is silently dropped.
  void add(const char* s) {
    while (*s && length < sizeof text - 1) text[length++] = *s++;
  }
  // Digits are gathered least significant first and then emitted in reverse, after zero padding to
  // width: addNumber(5, 2) gives "05", and addNumber(31, 0, 16) gives "1f".
  void addNumber(unsigned long value, int width = 0, int base = 10) {
    char digits[32];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[value % static_cast<unsigned>(base)];
      value /= static_cast<unsigned>(base);
    } while (value && n < 32);
    while (n < width && n < 32) digits[n++] = '0';
    while (n > 0 && length < sizeof text - 1) text[length++] = digits[--n];
  }
};

// "YYYY/MM/DD HH:MM:SS " from seconds since the epoch, by arithmetic only.
void addTimestamp(SignalText& out) {
  // The cached offset shifts UTC seconds to local wall-clock seconds before they are split into
  // days and seconds of the day.
  long long local = static_cast<long long>(::time(nullptr)) + utcOffsetSeconds;
  long long days = local / 86400;
  // For example, secondsOfDay 3725 prints as 01:02:05 at the end of this function.
  long long secondsOfDay = local % 86400;
  // Days to civil date (Howard Hinnant's algorithm).
  days += 719468;
  long long era = (days >= 0 ? days : days - 146096) / 146097;
  unsigned dayOfEra = static_cast<unsigned>(days - era * 146097);
  unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  long long year = static_cast<long long>(yearOfEra) + era * 400;
  unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  unsigned mp = (5 * dayOfYear + 2) / 153;
  unsigned day = dayOfYear - (153 * mp + 2) / 5 + 1;
  unsigned month = mp < 10 ? mp + 3 : mp - 9;
  // dayOfYear is counted from 1 March, so mp 0 is March and mp 10 and 11 are January and February;
  // those two belong to the following calendar year.
  if (month <= 2) ++year;
  out.addNumber(static_cast<unsigned long>(year), 4);
  out.add("/");
  out.addNumber(month, 2);
  out.add("/");
  out.addNumber(day, 2);
  out.add(" ");
  out.addNumber(static_cast<unsigned long>(secondsOfDay / 3600), 2);
  out.add(":");
  out.addNumber(static_cast<unsigned long>(secondsOfDay / 60 % 60), 2);
  out.add(":");
  out.addNumber(static_cast<unsigned long>(secondsOfDay % 60), 2);
  out.add(" ");
}

const char* signalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV: segmentation violation";
    case SIGBUS: return "SIGBUS: bus error";
    case SIGFPE: return "SIGFPE: floating-point exception";
    case SIGILL: return "SIGILL: illegal instruction";
    case SIGABRT: return "SIGABRT: abort";
    default: return "fatal signal";
  }
}

void onFault(int sig, siginfo_t* info, void*) {
  SignalText header;
  addTimestamp(header);
  header.add("Fatal panic: runtime error: ");
  header.add(signalName(sig));
  // No fault address is printed for SIGABRT, because that signal is raised rather than caused by a
  // memory access.
  if (sig != SIGABRT && info) {
    header.add(" (fault address 0x");
    header.addNumber(reinterpret_cast<unsigned long>(info->si_addr), 0, 16);
    header.add(")");
  }
  header.add("\n");
  logRawFromSignal(header.text, header.length);

  void* frames[kMaxFrames];
  // This only captures frame addresses; logBacktraceFromSignal does the printing, so nothing here
  // allocates.
  int count = ::backtrace(frames, kMaxFrames);
  logBacktraceFromSignal(frames, count);
  logRawFromSignal("\n", 1);

  // The lock is removed before the log is closed, and the exit skips every destructor and exit
  // handler.
  releaseLockFileFromSignal();
  closeLogFileFromSignal();
  ::_exit(0);
}

}  // namespace

void armFatalErrorGuard() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  // The offset is taken once, at arm time; a later daylight-saving change is not reflected in
  // fault timestamps.
  utcOffsetSeconds = local.tm_gmtoff;

  // backtrace() loads its unwinder on first use; do that now, not inside a fault.
  void* warmUp[2];
  ::backtrace(warmUp, 2);

  // The alternate stack must be registered before the handlers are installed with SA_ONSTACK.
  stack_t stack{};
  stack.ss_sp = alternateStack;
  stack.ss_size = sizeof alternateStack;
  ::sigaltstack(&stack, nullptr);

  struct sigaction action {};
  action.sa_sigaction = onFault;
  sigemptyset(&action.sa_mask);
  // SA_RESETHAND restores the default action on entry, so a second fault inside onFault ends the
  // process by the default action instead of re-entering the handler.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(sig, &action, nullptr);
}

void handleFatalException(const std::exception_ptr& error) {
  std::string message = "unknown error";
  try {
    // The exception is rethrown only to read its what(); anything not derived from std::exception
    // keeps "unknown error".
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
  }
  void* frames[kMaxFrames];
  int count = ::backtrace(frames, kMaxFrames);
  std::string stack;
  // backtrace_symbols returns one malloc'd block, freed at once; if it fails, the log line has an
  // empty stack.
  if (char** symbols = ::backtrace_symbols(frames, count)) {
    for (int i = 0; i < count; ++i) {
      stack += symbols[i];
      stack += '\n';
    }
    std::free(symbols);
  }
  logf("Fatal panic: {}\n{}\n", message, stack);
  releaseLockFile();
  closeLogFile();
  // _Exit skips static destructors and atexit handlers, so no other thread's teardown runs.
  std::_Exit(0);
}

}  // namespace corvane
