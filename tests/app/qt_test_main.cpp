// main() for the application's tests: a QApplication on the offscreen
// platform (unless the environment names another one), with a private
// runtime folder and a cache in the build folder, so that Qt writes into
// neither of the user's, then GoogleTest.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>

#include "tests/support/temp_dir.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();

  if (setenv("QT_QPA_PLATFORM", "offscreen", 0) != 0) return 1;
  // Lives as long as the test program, mode 0700 (Qt insists on it).
  const sonavel::test::TempDir runtime("sonavel-app-test-runtime");
  if (!runtime.path().empty() && setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1) != 0)
    return 1;
  if (setenv("XDG_CACHE_HOME", SONAVEL_APP_TEST_CACHE, 1) != 0) return 1;
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
