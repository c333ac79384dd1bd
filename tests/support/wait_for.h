// Waiting for a condition in a test that has no event loop to run: polls
// `done` every `step` until it holds or `timeout` has passed, and says
// whether it held. (Where Qt objects must see their events, QTest::qWaitFor
// runs the event loop instead.)
//
//   EXPECT_TRUE(WaitFor([&] { return player.Output().Finished() >= 1; }));
//   WaitFor([&] { return !Alive(pid); }, 2s)  // false when it still lives after 2 s
#pragma once

#include <chrono>
#include <functional>

namespace sonavel::test {

bool WaitFor(const std::function<bool()>& done,
             std::chrono::milliseconds timeout = std::chrono::seconds(10),
             std::chrono::milliseconds step = std::chrono::milliseconds(20));

}  // namespace sonavel::test
