# cmake -DSONAVEL_DIR=... -DWORK=... -DGENERATOR=... [-DLAUNCHER=ccache] -P this
# Every build path, with one generator, each from a clean folder:
#  1. Sonavel alone (Unix Makefiles): the targets sonavel and
#     sonavel-speech-service, each built by name (nothing else built first);
#  2. a project that pulls Sonavel in with add_subdirectory(... EXCLUDE_FROM_ALL):
#     its own program linking sonavel_net, then Sonavel's two programs;
#  3. the same project with Sonavel's floors only: it compiles against net/
#     and text/, builds no tests of ours, makes no certificates, and cannot
#     reach tests/ through Sonavel's include paths.
if(NOT GENERATOR)
  set(GENERATOR Ninja)
endif()
set(common_options "-DCMAKE_BUILD_TYPE=RelWithDebInfo")
if(LAUNCHER)
  list(APPEND common_options "-DCMAKE_C_COMPILER_LAUNCHER=${LAUNCHER}"
    "-DCMAKE_CXX_COMPILER_LAUNCHER=${LAUNCHER}")
endif()

# run(WHAT COMMAND...): the command must succeed; its output goes to WHAT's log.
function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT code EQUAL 0)
    message(FATAL_ERROR "${GENERATOR}: ${what} failed:\n${out}\n${err}")
  endif()
  message(STATUS "ok (${GENERATOR}): ${what}")
endfunction()

# build_each(DIR TARGET...): each target built by name, one after another.
function(build_each dir)
  foreach(target IN LISTS ARGN)
    run("build ${target} in ${dir}" ${CMAKE_COMMAND} --build "${dir}" --target ${target} --parallel 2)
  endforeach()
endfunction()

file(REMOVE_RECURSE "${WORK}")

# 1. Sonavel alone, a target at a time: with the Makefile generator, where
# a target's missing dependency shows (Ninja builds what a link names, and
# the consumer below covers Ninja).
if(GENERATOR STREQUAL "Unix Makefiles")
  set(alone "${WORK}/alone")
  run("configure Sonavel" ${CMAKE_COMMAND} -S "${SONAVEL_DIR}" -B "${alone}" -G "${GENERATOR}"
    ${common_options} -DSONAVEL_BUILD_TESTS=OFF -DSONAVEL_BUILD_BENCH=OFF)
  build_each("${alone}" sonavel sonavel-speech-service)
endif()

# 2. A consumer with Sonavel EXCLUDE_FROM_ALL, its programs included.
set(full "${WORK}/full")
run("configure the consumer with Sonavel's programs" ${CMAKE_COMMAND}
  -S "${CMAKE_CURRENT_LIST_DIR}/project" -B "${full}" -G "${GENERATOR}" ${common_options}
  "-DSONAVEL_DIR=${SONAVEL_DIR}" -DSONAVEL_CONSUMER_PROGRAMS=ON)
build_each("${full}" consumer_tool sonavel sonavel-speech-service)
run("run the consumer's program" "${full}/consumer_tool")

# 3. A consumer of the floors only.
set(floors "${WORK}/floors")
run("configure the consumer of the floors" ${CMAKE_COMMAND}
  -S "${CMAKE_CURRENT_LIST_DIR}/project" -B "${floors}" -G "${GENERATOR}" ${common_options}
  "-DSONAVEL_DIR=${SONAVEL_DIR}")
if(EXISTS "${floors}/sonavel/tests" OR EXISTS "${floors}/sonavel/certs")
  message(FATAL_ERROR "${GENERATOR}: the consumer's build holds Sonavel's tests or certificates")
endif()
build_each("${floors}" consumer_tool)
execute_process(COMMAND ${CMAKE_COMMAND} --build "${floors}" --target uses_tests
  RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(code EQUAL 0)
  message(FATAL_ERROR "${GENERATOR}: a consumer reaches tests/ through Sonavel's include paths")
endif()
if(NOT "${out}${err}" MATCHES "tests/support/scope_guard.h")
  message(FATAL_ERROR "${GENERATOR}: uses_tests failed for another reason:\n${out}\n${err}")
endif()
message(STATUS "ok (${GENERATOR}): a consumer of the floors sees text/ and net/ only")

file(REMOVE_RECURSE "${WORK}")
