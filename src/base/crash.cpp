/*
 * Reports a dying process on stderr and in the log, with a stack trace, and then lets it die.
 * Fatal signals arrive through onFatalSignal, uncaught exceptions through onTerminate and
 * crashProcess. Both paths share g_crashing: the first to set it writes the report, and a later
 * fault, such as one raised while reporting, goes straight to the end of the process. Stderr is
 * written before the logger is touched, so the report is out even if the logger hangs.
 */
#include "base/crash.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "base/log.h"

namespace base {
namespace {

std::atomic<bool> g_crashing{false};

// Replaces the mangled name between "(" and "+" and keeps the rest: "app(_ZN4base3fooEv+0x12)
// [0x5510]" becomes "app(base::foo()+0x12) [0x5510]". Text that doesn't fit the form, or doesn't
// demangle, comes back unchanged.
std::string demangleFrame(const char* sym) {
  // glibc form: "binary(mangled+0x12) [0xaddr]"
  std::string s(sym);
  auto open = s.find('(');
  auto plus = s.find('+', open == std::string::npos ? 0 : open);
  // A frame without a symbol, "app(+0x1a2b) [0x5510]", has the plus right after the bracket and
  // nothing to demangle.
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return s;
  std::string mangled = s.substr(open + 1, plus - open - 1);
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                                   &std::free);
  if (status != 0 || !name) return s;
  return s.substr(0, open + 1) + name.get() + s.substr(plus);
}

void writeStderr(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(STDERR_FILENO, s.data(), s.size());
    // There is nowhere left to report a failure of stderr itself, so the rest is dropped.
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

const char* signalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV: invalid memory address or nil pointer dereference";
    case SIGBUS: return "SIGBUS: bus error";
    case SIGFPE: return "SIGFPE: floating-point exception";
    case SIGILL: return "SIGILL: illegal instruction";
    case SIGABRT: return "SIGABRT: abort";
    default: return "fatal signal";
  }
}

void onFatalSignal(int sig, siginfo_t*, void*) {
  if (!g_crashing.exchange(true)) {
    // The logger takes locks that the faulting thread may hold: if flushing
    // hangs, the alarm ends the process anyway.
    ::alarm(3);
    std::string trace = stackTrace(1);
    std::string line = fmt::format("panic detected: {}: stack trace: {}\n", signalName(sig), trace);
    writeStderr(line);
    log::Global().Log(log::Level::Error, "base.onFatalSignal:0",
                      fmt::format("panic detected: {}: stack trace: {}", signalName(sig), trace));
    log::Global().Close();
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void onTerminate() {
  // The check must come first: currentExceptionText rethrows, and a rethrow with no exception in
  // flight would call std::terminate again.
  std::string fault = std::current_exception() ? currentExceptionText() : "terminate called";
  crashProcess(fault, stackTrace(1));
}

}  // namespace

std::string stackTrace(int skipFrames) {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  std::unique_ptr<char*, decltype(&std::free)> syms(::backtrace_symbols(frames, n), &std::free);
  std::string out;
  // Frame 0 is this function.
  for (int i = 1 + skipFrames; i < n; ++i) {
    out += "\n\t";
    // backtrace_symbols returns null when it can't allocate; the raw addresses are still worth
    // printing.
    out += syms ? demangleFrame(syms.get()[i]) : fmt::format("{}", frames[i]);
  }
  return out;
}

// Call it with an exception in flight, as in a catch block; the rethrow is what recovers the
// exception's type.
std::string currentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void logPanic(std::string_view fault, std::string_view trace) {
  LOG_ERROR("panic detected: {}: stack trace: {}", fault, trace);
}

void crashProcess(std::string_view fault, std::string_view trace) {
  if (!g_crashing.exchange(true)) {
    // The process is going: say so where an operator sees it too.
    writeStderr(fmt::format("panic detected: {}: stack trace: {}\n", fault, trace));
    logPanic(fault, trace);
    log::Global().Close();
  }
  ::signal(SIGABRT, SIG_DFL);
  std::abort();
}

void installCrashHandlers() {
  static std::atomic<bool> done{false};
  if (done.exchange(true)) return;
  std::set_terminate(onTerminate);
  // Frames of a stack overflow need their own stack.
  static char altStack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = altStack;
  ss.ss_size = sizeof altStack;
  ::sigaltstack(&ss, nullptr);
  struct sigaction sa{};
  sa.sa_sigaction = onFatalSignal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  // SIGABRT is left out, so the abort that ends crashProcess doesn't come back through
  // onFatalSignal.
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) ::sigaction(sig, &sa, nullptr);
}

}  // namespace base
