# cmake -DSONAVEL_DIR=... -DWORK=... -P this: a project that pulls Sonavel in
# with add_subdirectory() compiles against net/ and text/, builds no tests of
# ours, and cannot reach tests/ through Sonavel's include paths.
file(REMOVE_RECURSE "${WORK}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -S "${CMAKE_CURRENT_LIST_DIR}/project" -B "${WORK}" -G Ninja
    "-DSONAVEL_DIR=${SONAVEL_DIR}"
  RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT code EQUAL 0)
  message(FATAL_ERROR "configure failed:\n${out}\n${err}")
endif()
if(EXISTS "${WORK}/sonavel/tests" OR EXISTS "${WORK}/sonavel/certs")
  message(FATAL_ERROR "the consumer's build holds Sonavel's tests or certificates")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build "${WORK}" --target uses_net
  RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT code EQUAL 0)
  message(FATAL_ERROR "net/ and text/ headers do not compile for a consumer:\n${out}\n${err}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build "${WORK}" --target uses_tests
  RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(code EQUAL 0)
  message(FATAL_ERROR "a consumer reaches tests/ through Sonavel's include paths")
endif()
if(NOT out MATCHES "tests/support/scope_guard.h")
  message(FATAL_ERROR "uses_tests failed for another reason:\n${out}\n${err}")
endif()
file(REMOVE_RECURSE "${WORK}")
message(STATUS "ok: a consumer sees text/ and net/ only")
