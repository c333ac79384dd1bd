# Every outside library the build uses, found once, as imported targets.
# The floors and the tests link these names and find nothing themselves.
#
#   Sonavel::Curl      libcurl (net/, the benchmarks)
#   Sonavel::Lame      libmp3lame (the speech service, the tests' MP3 maker)
#   PkgConfig::MPG123 PkgConfig::PULSE     the sound (audio/)
#   PkgConfig::ESPEAK Boost::headers OpenSSL::SSL OpenSSL::Crypto   the service
#   PkgConfig::HTTPLIB PkgConfig::X11 GTest::gtest GTest::gmock Qt6::Test   the tests
#   benchmark::benchmark                   the benchmarks
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
add_library(Sonavel::Curl ALIAS PkgConfig::CURL)

if(SONAVEL_BUILD_APP)
  find_package(Qt6 6.4 REQUIRED COMPONENTS Widgets)
  pkg_check_modules(MPG123 REQUIRED IMPORTED_TARGET libmpg123)
  pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
endif()

if(SONAVEL_BUILD_SERVICE OR SONAVEL_BUILD_TESTS)
  find_package(OpenSSL REQUIRED)
  # LAME ships no pkg-config file.
  find_path(SONAVEL_LAME_INCLUDE_DIR lame/lame.h REQUIRED)
  find_library(SONAVEL_LAME_LIBRARY mp3lame REQUIRED)
  add_library(sonavel_lame INTERFACE)
  target_include_directories(sonavel_lame SYSTEM INTERFACE "${SONAVEL_LAME_INCLUDE_DIR}")
  target_link_libraries(sonavel_lame INTERFACE "${SONAVEL_LAME_LIBRARY}")
  add_library(Sonavel::Lame ALIAS sonavel_lame)
endif()

if(SONAVEL_BUILD_SERVICE)
  pkg_check_modules(ESPEAK REQUIRED IMPORTED_TARGET espeak-ng)
  find_package(Boost 1.74 REQUIRED)
endif()

if(SONAVEL_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  if(SONAVEL_BUILD_APP)
    find_package(Qt6 6.4 REQUIRED COMPONENTS Test)
    pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
  endif()
endif()

if(SONAVEL_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
