#pragma once
// Crash guards. `panicCrash` contains a failure of one operation: it logs
// "panic detected: ..." with a stack trace and lets the caller go on.
// `panicCrashFatal` (the shared packages' guard) logs the same, flushes and
// closes every log writer and ends the process. Fatal signals (invalid memory access and the like) cannot be
// contained safely; they are logged with the stack of the faulting thread,
// the logs are flushed, and the process ends as it would have.

#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace base {

// The calling thread's stack, one frame per line, innermost first.
std::string stackTrace(int skipFrames = 0);

// Text of the exception in flight ("unknown exception" for non-std ones).
std::string currentExceptionText();

void logPanic(std::string_view fault, std::string_view trace);

// Installs the handlers for fatal signals and std::terminate. Idempotent.
void installCrashHandlers();

// Ends the process after a contained failure turned fatal (flushes logs).
[[noreturn]] void crashProcess(std::string_view fault, std::string_view trace);

// Runs `fn`; an exception escaping it is logged and swallowed. Returns
// whether `fn` completed.
template <typename F>
bool panicCrash(F&& fn) noexcept {
  try {
    std::forward<F>(fn)();
    return true;
  } catch (...) {
    logPanic(currentExceptionText(), stackTrace(1));
    return false;
  }
}

template <typename F>
void panicCrashFatal(F&& fn) noexcept {
  try {
    std::forward<F>(fn)();
  } catch (...) {
    crashProcess(currentExceptionText(), stackTrace(1));
  }
}

}  // namespace base
