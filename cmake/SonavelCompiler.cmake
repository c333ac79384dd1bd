# Language level, warnings and sanitizers for every target of ours.
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
# compile_commands.json for clangd and scripts/check-names.
if(PROJECT_IS_TOP_LEVEL)
  set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
endif()
if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES AND PROJECT_IS_TOP_LEVEL)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "Build type" FORCE)
endif()

# Warnings for our own targets only; link this into every target we define
# (it brings the sanitizers too, below).
add_library(sonavel_warnings INTERFACE)
target_compile_options(sonavel_warnings INTERFACE -Wall -Wextra
  $<$<BOOL:${SONAVEL_WERROR}>:-Werror>)
# Clang checks the lock annotations (service/thread_annotations.h).
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  target_compile_options(sonavel_warnings INTERFACE -Wthread-safety)
endif()

# The sanitizers (SONAVEL_SANITIZE), per target: every target of ours links
# sonavel_warnings, and through it these; a program linking a library of ours
# gets the sanitizers' link options with it. Nothing else in a project that
# pulls this one in is touched.
add_library(sonavel_sanitizers INTERFACE)
if(SONAVEL_SANITIZE)
  target_compile_options(sonavel_sanitizers INTERFACE -fsanitize=${SONAVEL_SANITIZE}
    -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(sonavel_sanitizers INTERFACE -fsanitize=${SONAVEL_SANITIZE})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC 12 warns falsely inside <regex> and std::function under the sanitizers.
    target_compile_options(sonavel_sanitizers INTERFACE -Wno-maybe-uninitialized)
  endif()
endif()
target_link_libraries(sonavel_warnings INTERFACE sonavel_sanitizers)

# sonavel_public_headers(TARGET FOLDER)
# Gives TARGET's users the headers of one floor, FOLDER (text, net, ...), as
# "FOLDER/name.h", and nothing else of the source tree: the include root is a
# folder of the build holding one link, FOLDER -> the source folder. A project
# that pulls this one in with add_subdirectory() sees text/ and net/, never
# tests/ or the service's internals.
function(sonavel_public_headers target folder)
  set(root "${PROJECT_BINARY_DIR}/include/${folder}")
  file(MAKE_DIRECTORY "${root}")
  file(CREATE_LINK "${PROJECT_SOURCE_DIR}/${folder}" "${root}/${folder}" SYMBOLIC RESULT failed)
  if(failed)
    message(FATAL_ERROR "Could not link ${root}/${folder} to ${PROJECT_SOURCE_DIR}/${folder}: ${failed}")
  endif()
  target_include_directories(${target} PUBLIC "$<BUILD_INTERFACE:${root}>")
endfunction()

# Debian's hardening build flags, as dpkg-buildflags gives them with
# hardening=+all (fortify, stack protector, format checks, relro and bindnow),
# plus stack clash protection and CET (-fcf-protection), which newer dpkg
# releases add, and PIE. They apply to every target of the build, so that the
# programs the package installs are built with them. Left out: dpkg's -O2 and
# -g (the build type decides) and its -ffile-prefix-map (the tests locate
# their data through __FILE__). On by default in an optimised build (Release,
# RelWithDebInfo, MinSizeRel) without sanitizers: _FORTIFY_SOURCE needs
# optimisation, and the sanitizers bring their own checks.
set(sonavel_hardening_default OFF)
if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$" AND NOT SONAVEL_SANITIZE)
  set(sonavel_hardening_default ON)
endif()
option(SONAVEL_HARDENING "Build with Debian's hardening flags (dpkg-buildflags)"
  ${sonavel_hardening_default})
if(SONAVEL_HARDENING)
  find_program(SONAVEL_DPKG_BUILDFLAGS dpkg-buildflags)
  if(NOT SONAVEL_DPKG_BUILDFLAGS)
    message(FATAL_ERROR "SONAVEL_HARDENING needs dpkg-buildflags (package dpkg-dev, "
      "scripts/install-deps); or configure with -DSONAVEL_HARDENING=OFF")
  endif()
  # sonavel_buildflags(NAME VARIABLE): dpkg-buildflags --get NAME, as a list,
  # without the flags the build type or the tests decide.
  function(sonavel_buildflags name variable)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
        "${SONAVEL_DPKG_BUILDFLAGS}" --get ${name}
      RESULT_VARIABLE code OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT code EQUAL 0)
      message(FATAL_ERROR "dpkg-buildflags --get ${name} failed (${code})")
    endif()
    separate_arguments(flags UNIX_COMMAND "${flags}")
    list(FILTER flags EXCLUDE REGEX "^(-g[0-9]*|-O.*|-f(file|debug|macro)-prefix-map=.*)$")
    set(${variable} "${flags}" PARENT_SCOPE)
  endfunction()
  sonavel_buildflags(CPPFLAGS sonavel_cppflags)
  sonavel_buildflags(CXXFLAGS sonavel_cxxflags)
  sonavel_buildflags(LDFLAGS sonavel_ldflags)
  include(CheckCXXCompilerFlag)
  foreach(flag IN ITEMS -fstack-clash-protection -fcf-protection)
    string(MAKE_C_IDENTIFIER "SONAVEL_HAS${flag}" supported)
    check_cxx_compiler_flag(${flag} ${supported})
    if(${supported} AND NOT flag IN_LIST sonavel_cxxflags)
      list(APPEND sonavel_cxxflags ${flag})
    endif()
  endforeach()
  # dpkg's CXXFLAGS serve C as well (the C flags are the same list).
  add_compile_options(${sonavel_cppflags} ${sonavel_cxxflags})
  add_link_options(${sonavel_ldflags})
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  include(CheckPIESupported)
  check_pie_supported(LANGUAGES C CXX)
  list(JOIN sonavel_cppflags " " shown)
  foreach(flags IN ITEMS sonavel_cxxflags sonavel_ldflags)
    list(JOIN ${flags} " " text)
    string(APPEND shown " ${text}")
  endforeach()
  message(STATUS "Hardening flags: ${shown}, PIE")
endif()
