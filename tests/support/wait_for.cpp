/*
 * Polls until done holds or the deadline passes; done runs at least once, even with zero timeout,
 * and again before every deadline check.
 */
#include "tests/support/wait_for.h"

#include <thread>

namespace sonavel::test {

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout,
             std::chrono::milliseconds step) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
}

}  // namespace sonavel::test
