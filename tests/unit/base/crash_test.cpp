/*
 * Runs throwing or signalling code under the crash guards and checks the report they leave. The
 * contained failure is read back through a Capture registered with the global logger; failures
 * that end the process run in a child, whose stderr is matched.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <stdexcept>

#include "base/crash.h"
#include "base/log.h"

namespace {

// Collects what the process-wide logger writes.
class Capture : public base::log::LogWriter {
 public:
  void LogWrite(const base::log::Record& r) override {
    std::lock_guard lk(mu);
    lines.push_back(r.message);
  }
  void Close() override {}
  std::mutex mu;
  std::vector<std::string> lines;
};

// Kept out of line so that the throw has a stack frame of its own.
[[gnu::noinline]] void failingOperation() { throw std::runtime_error("boom"); }

TEST(panicCrashFatal, ContainsTheFailureAndLogsItWithAStack) {
  auto cap = std::make_shared<Capture>();
  base::log::Global().AddFilter("capture", base::log::Level::Finest, cap);
  bool after = false;
  bool completed = base::panicCrash([] { failingOperation(); });
  after = true;
  base::log::Global().AddFilter("capture", base::log::Level::Finest, std::make_shared<Capture>());

  EXPECT_FALSE(completed);
  EXPECT_TRUE(after);
  std::lock_guard lk(cap->mu);
  ASSERT_EQ(cap->lines.size(), 1u);
  const std::string& line = cap->lines[0];
  EXPECT_EQ(line.rfind("panic detected: boom: stack trace: ", 0), 0u) << line;
  // A real trace: several frames, among them the test runner that called us.
  EXPECT_GE(std::count(line.begin(), line.end(), '\n'), 3);
  // This frame belongs to the caller of the test body, so finding it by name shows that the trace
  // goes beyond the guard and carries symbols.
  EXPECT_NE(line.find("testing::Test::Run()"), std::string::npos) << line;
}

TEST(panicCrashFatal, CompletedOperationReportsSuccess) {
  int ran = 0;
  EXPECT_TRUE(base::panicCrash([&] { ++ran; }));
  EXPECT_EQ(ran, 1);
}

TEST(PanicCrashDeathTest, FatalGuardEndsTheProcessAfterLogging) {
  // In this style the child runs the test binary anew up to the EXPECT_DEATH statement instead of
  // continuing from a bare fork, which matters when other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(base::panicCrashFatal([] { throw std::logic_error("fatal boom"); }),
               "panic detected: fatal boom: stack trace:");
}

TEST(PanicCrashDeathTest, FatalSignalIsLoggedWithStack) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        base::installCrashHandlers();
        std::raise(SIGFPE);
      },
      "panic detected: SIGFPE: floating-point exception: stack trace: \n\t");
}

// An exception that leaves a thread's function calls std::terminate at once, so join() does not
// return in the child.
TEST(PanicCrashDeathTest, UncaughtExceptionGoesThroughTheTerminateHandler) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        base::installCrashHandlers();
        std::thread([] { throw std::runtime_error("escaped"); }).join();
      },
      "panic detected: escaped: stack trace:");
}

}  // namespace

