# The trust and certificate policy of the build: which CAs HTTPS requests
# trust besides the system store (net/trust.h), and the local certificates
# this build makes for its service and tests. Included once, from the top
# CMakeLists.txt, after SONAVEL_TOKEN_HOST and SONAVEL_SPEECH_HOST are set.
# It sets, for net/ (the trust objects) and packaging/:
#   SONAVEL_LOOPBACK_ENDPOINTS  ON when both endpoints are on this machine
#   SONAVEL_BUILD_CA_PEM        this build's local CA (PEM), or empty
#   SONAVEL_NAMED_CA_PEM        the builder's SONAVEL_CA_FILE (PEM), or empty
#   SONAVEL_LOCAL_CA_FILE       the installed service's CA, read by the installed program
#
# The policy:
# - Both endpoints on this machine (127.0.0.1, localhost or [::1]): the local
#   service's CA. The program run from the build folder has this build's CA
#   compiled in: scripts/make-certs makes it once per build folder in
#   SONAVEL_CERT_DIR, limited to loopback names, and deletes its key once it
#   has signed the service certificate (the tests and scripts/run use that
#   pair). The installed program (cmake --install, the package) has no build
#   CA in it: it reads SONAVEL_LOCAL_CA_FILE, which the installed service's
#   set-up makes on the machine where it runs, and only while root owns it.
# - Other endpoints: the system store only, unless the builder names a CA
#   file in SONAVEL_CA_FILE; that file is compiled into both programs.
set(SONAVEL_CERT_DIR "${PROJECT_BINARY_DIR}/certs" CACHE PATH
  "Where this build's local CA certificate and the local service's key pair are made")
set(SONAVEL_CA_FILE "" CACHE FILEPATH
  "A CA certificate file (PEM) compiled into the program besides the system store; empty: none")
set(SONAVEL_LOCAL_CA_FILE "/etc/sonavel/local-ca.pem" CACHE INTERNAL
  "The installed service's CA certificate, read by the installed program")
if(DEFINED CACHE{SONAVEL_CA_BUNDLE})
  message(WARNING "SONAVEL_CA_BUNDLE is gone: the build's CA is compiled in; name another CA "
    "with SONAVEL_CA_FILE")
  unset(SONAVEL_CA_BUNDLE CACHE)
endif()
set(SONAVEL_LOOPBACK_ENDPOINTS ON)
foreach(host IN ITEMS "${SONAVEL_TOKEN_HOST}" "${SONAVEL_SPEECH_HOST}")
  string(REGEX REPLACE ":[0-9]+$" "" name "${host}")
  if(NOT name MATCHES "^(127\\.0\\.0\\.1|localhost|\\[::1\\])$")
    set(SONAVEL_LOOPBACK_ENDPOINTS OFF)
  endif()
endforeach()
# The local certificates are made only for a build that has a service or
# tests to use them (a build of the libraries alone makes none).
set(SONAVEL_BUILD_CA_PEM "")
set(SONAVEL_NAMED_CA_PEM "")
if(SONAVEL_BUILD_SERVICE OR SONAVEL_BUILD_TESTS)
  execute_process(
    COMMAND "${PROJECT_SOURCE_DIR}/scripts/make-certs" "${SONAVEL_CERT_DIR}"
    RESULT_VARIABLE sonavel_certs_result)
  if(NOT sonavel_certs_result EQUAL 0)
    message(FATAL_ERROR "scripts/make-certs could not make the local certificates in ${SONAVEL_CERT_DIR}")
  endif()
endif()
if(SONAVEL_LOOPBACK_ENDPOINTS AND EXISTS "${SONAVEL_CERT_DIR}/ca.pem")
  file(READ "${SONAVEL_CERT_DIR}/ca.pem" SONAVEL_BUILD_CA_PEM)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${SONAVEL_CERT_DIR}/ca.pem")
endif()
if(NOT SONAVEL_CA_FILE STREQUAL "")
  if(NOT EXISTS "${SONAVEL_CA_FILE}")
    message(FATAL_ERROR "SONAVEL_CA_FILE names ${SONAVEL_CA_FILE}, which does not exist")
  endif()
  file(READ "${SONAVEL_CA_FILE}" SONAVEL_NAMED_CA_PEM)
  if(NOT SONAVEL_NAMED_CA_PEM MATCHES "-----BEGIN CERTIFICATE-----")
    message(FATAL_ERROR "SONAVEL_CA_FILE (${SONAVEL_CA_FILE}) holds no PEM certificate")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${SONAVEL_CA_FILE}")
endif()
