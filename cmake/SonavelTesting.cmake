# Test registration: every test carries a label, so that `ctest -L <label>`
# (text, net, audio, app, service, faults, e2e, e2e-pipewire, packaging,
# fuzz) runs a known part of the suite and nothing is left out of every label.
#
#   sonavel_add_gtests(TARGET LABEL label [PREFIX p] [TIMEOUT s]
#                      [PROPERTIES ...])
#       every GoogleTest case of TARGET, each its own ctest entry.
#   sonavel_add_test(NAME name LABEL label [TIMEOUT s] COMMAND ...
#                    [PROPERTIES ...])
#       one command.
# A missing label stops the configuration. One label per test (a property
# list would be split into words); `ctest -L` takes a regular expression, so a
# label that ends in "-realtime" (audio-realtime, app-realtime, e2e-realtime)
# is found by -L audio, -L app or -L e2e and by -L realtime: the tests that
# judge sound as it plays (gaps of 10 ms, how soon a click sounds), which
# scripts/test runs after the rest, alone.

function(sonavel_add_gtests target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "LABEL;PREFIX;TIMEOUT;DISCOVERY_TIMEOUT" "PROPERTIES")
  if(NOT arg_LABEL)
    message(FATAL_ERROR "sonavel_add_gtests(${target}): LABEL is required")
  endif()
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 300)
  endif()
  set(extra "")
  if(arg_PREFIX)
    list(APPEND extra TEST_PREFIX "${arg_PREFIX}")
  endif()
  if(arg_DISCOVERY_TIMEOUT)
    list(APPEND extra DISCOVERY_TIMEOUT ${arg_DISCOVERY_TIMEOUT})
  endif()
  gtest_discover_tests(${target} ${extra}
    PROPERTIES LABELS "${arg_LABEL}" TIMEOUT ${arg_TIMEOUT} ${arg_PROPERTIES})
endfunction()

function(sonavel_add_test)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "NAME;LABEL;TIMEOUT" "COMMAND;PROPERTIES")
  if(NOT arg_NAME OR NOT arg_COMMAND)
    message(FATAL_ERROR "sonavel_add_test: NAME and COMMAND are required")
  endif()
  if(NOT arg_LABEL)
    message(FATAL_ERROR "sonavel_add_test(${arg_NAME}): LABEL is required")
  endif()
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 300)
  endif()
  add_test(NAME ${arg_NAME} COMMAND ${arg_COMMAND})
  set_tests_properties(${arg_NAME} PROPERTIES
    LABELS "${arg_LABEL}" TIMEOUT ${arg_TIMEOUT} ${arg_PROPERTIES})
endfunction()
