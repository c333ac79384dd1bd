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

# Warnings for our own targets only; link this into every target we define.
add_library(sonavel_warnings INTERFACE)
target_compile_options(sonavel_warnings INTERFACE -Wall -Wextra
  $<$<BOOL:${SONAVEL_WERROR}>:-Werror>)
# Clang checks the lock annotations (service/thread_annotations.h).
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  target_compile_options(sonavel_warnings INTERFACE -Wthread-safety)
endif()

if(SONAVEL_SANITIZE)
  add_compile_options(-fsanitize=${SONAVEL_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${SONAVEL_SANITIZE})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC 12 warns falsely inside <regex> and std::function under the sanitizers.
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
endif()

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
