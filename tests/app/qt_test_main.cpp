// main() for the application's tests: a QApplication on the offscreen
// platform (unless the environment names another one), with a private
// runtime folder, a session bus of its own and a cache in the build folder,
// so that Qt writes into neither of the user's and starts nothing, then
// GoogleTest.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <cstdio>
#include <string>

#include "tests/support/session_bus.h"
#include "tests/support/temp_dir.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();

  if (setenv("QT_QPA_PLATFORM", "offscreen", 0) != 0) return 1;
  // Lives as long as the test program, mode 0700 (Qt insists on it).
  const sonavel::test::TempDir runtime("sonavel-app-test-runtime");
  if (!runtime.Path().empty() && setenv("XDG_RUNTIME_DIR", runtime.Path().c_str(), 1) != 0)
    return 1;
  if (setenv("XDG_CACHE_HOME", SONAVEL_APP_TEST_CACHE, 1) != 0) return 1;
  int status = 1;
  {
    // A session bus of the tests' own: Qt would otherwise start one (on a
    // machine with an X display) that nobody stops.
    const sonavel::test::SessionBus bus;
    if (setenv("DBUS_SESSION_BUS_ADDRESS", bus.Address().c_str(), 1) != 0) return 1;
    QApplication app(argc, argv);
    status = RUN_ALL_TESTS();
  }
  // Nothing that the tests started (it would name the runtime folder) runs on.
  for (const std::string& process : sonavel::test::ProcessesNaming(runtime.Path().string())) {
    std::fprintf(stderr, "left running after the tests: %s\n", process.c_str());
    status = 1;
  }
  return status;
}
