#pragma once
// Each test's own runtime: made before the test body, stopped and destroyed
// after it on the test's thread (never on one of the runtime's own).

#include <gtest/gtest.h>

#include "net/runtime.h"

namespace testsupport {

inline net::RuntimePtr makeRuntime(unsigned ioThreads = 2) {
  net::RuntimeSettings s;
  s.ioThreads = ioThreads;
  return std::make_shared<net::Runtime>(s);
}

// Stops a runtime when the scope ends, on the scope's thread.
struct RuntimeScope {
  net::RuntimePtr rt;
  ~RuntimeScope() { rt->stop(); }
};

class RuntimeTest : public ::testing::Test {
 protected:
  ~RuntimeTest() override { rt->stop(); }
  net::RuntimePtr rt = makeRuntime();
};

}  // namespace testsupport
