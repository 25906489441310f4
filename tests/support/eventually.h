#pragma once
// Waiting for what another thread or process does when nothing signals it:
// the one polling loop of the tests. The limit only bounds a failing test;
// a passing one returns as soon as the condition holds.

#include <algorithm>
#include <chrono>
#include <thread>

namespace testsupport {

// True once `condition` holds; false if it still does not after `limit`.
template <class Condition>
bool eventually(Condition&& condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace testsupport
