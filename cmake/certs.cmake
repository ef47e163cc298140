# The shipped root list cacert.pem: the Mozilla roots as Debian packages them
# (/usr/share/ca-certificates/mozilla), never the build machine's /etc/ssl/certs, which may
# hold roots a company or a tool added locally. certs::_bundle_path() finds the file beside the
# build (source-tree run) or under share/pelorin of the installed program.
#
# Included from CMakeLists.txt; the same file, run with `cmake -P`, writes the bundle.

if(CMAKE_SCRIPT_MODE_FILE)
  # Script mode: -DMOZILLA_DIR=<dir> -DOUT=<file>
  file(GLOB crts "${MOZILLA_DIR}/*.crt")
  list(SORT crts)
  set(text "# cacert.pem: Mozilla's trusted root certificates, as packaged by Debian ca-certificates.\n")
  string(APPEND text "# Generated at build time; do not edit.\n")
  set(count 0)
  foreach(crt ${crts})
    get_filename_component(name "${crt}" NAME_WE)
    string(REPLACE "_" " " name "${name}")
    file(READ "${crt}" pem)
    if(pem MATCHES "-----BEGIN CERTIFICATE-----")
      string(APPEND text "\n# ${name}\n${pem}")
      if(NOT pem MATCHES "\n$")
        string(APPEND text "\n")
      endif()
      math(EXPR count "${count} + 1")
    endif()
  endforeach()
  if(count EQUAL 0)
    message(FATAL_ERROR "no Mozilla root certificates under ${MOZILLA_DIR} (is ca-certificates installed?)")
  endif()
  file(WRITE "${OUT}.part" "${text}")
  file(RENAME "${OUT}.part" "${OUT}")
  return()
endif()

set(PELORIN_MOZILLA_DIR "/usr/share/ca-certificates/mozilla" CACHE PATH "The Mozilla root certificates the shipped cacert.pem is made from")
set(PELORIN_CACERT "${CMAKE_BINARY_DIR}/cacert.pem")
set(PELORIN_CACERT_INSTALL_DIR "share/pelorin")
file(GLOB PELORIN_MOZILLA_CRTS CONFIGURE_DEPENDS "${PELORIN_MOZILLA_DIR}/*.crt")
add_custom_command(
  OUTPUT "${PELORIN_CACERT}"
  COMMAND ${CMAKE_COMMAND} -DMOZILLA_DIR=${PELORIN_MOZILLA_DIR} -DOUT=${PELORIN_CACERT}
          -P ${CMAKE_CURRENT_LIST_FILE}
  DEPENDS ${PELORIN_MOZILLA_CRTS} ${CMAKE_CURRENT_LIST_FILE}
  COMMENT "Making cacert.pem from the Mozilla roots"
  VERBATIM)
add_custom_target(pelorin_cacert ALL DEPENDS "${PELORIN_CACERT}")
add_dependencies(pelorin_core pelorin_cacert)
# certs.cpp learns where the bundle lies for either layout.
set_property(SOURCE ${CMAKE_SOURCE_DIR}/app/settings/certs.cpp APPEND PROPERTY COMPILE_DEFINITIONS
  PELORIN_CACERT_BUILD="${PELORIN_CACERT}"
  PELORIN_CACERT_INSTALLED="../${PELORIN_CACERT_INSTALL_DIR}/cacert.pem")
install(FILES "${PELORIN_CACERT}" DESTINATION ${PELORIN_CACERT_INSTALL_DIR})
