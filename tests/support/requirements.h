#pragma once
// Skips for what scripts/install-deps provides (a Debian package, a Python
// module) or for not running as root. On a developer's machine such a test
// skips; under CI=true the machine was set up by install-deps as root, so the
// absence is a fault of that set-up and the test fails instead of passing
// quietly.

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace testsupport {

inline bool requirementsAreProvided() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

inline bool isRoot() { return ::geteuid() == 0; }

}  // namespace testsupport

// `reason` names what is missing; only for void functions (test bodies,
// SetUp), like GTEST_SKIP itself.
#define SKIP_UNPROVIDED(reason)                                                                         \
  do {                                                                                                  \
    const std::string corvelMissing_ = (reason);                                                        \
    if (::testsupport::requirementsAreProvided())                                                       \
      GTEST_FAIL() << "CI=true, but what scripts/install-deps provides is missing: " << corvelMissing_; \
    GTEST_SKIP() << corvelMissing_;                                                                     \
  } while (0)
