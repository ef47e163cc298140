# Suites that are not GoogleTest. Included by the top CMakeLists when tests are built.
find_program(NODE node)
file(GLOB WEB_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/web/*.test.js)
if(NODE AND WEB_TESTS)
  add_test(NAME web_units COMMAND ${NODE} --test ${WEB_TESTS} WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
endif()
# End-to-end tests drive the release program with Playwright and Debian's chromium. Each runs
# alone: focus, timers and pointer timing in a page are not to be judged on a machine whose cores
# the sanitizer suites are saturating.
file(GLOB E2E_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/e2e/*.test.js)
if(NODE AND E2E_TESTS AND PELORIN_RELEASE_BIN)
  foreach(t ${E2E_TESTS})
    get_filename_component(name ${t} NAME_WE)
    add_test(NAME e2e_${name} COMMAND ${NODE} --test ${t} WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
    set_tests_properties(e2e_${name} PROPERTIES
      ENVIRONMENT "PELORIN_BIN=${PELORIN_RELEASE_BIN};PELORIN_KEYED_BIN=${PELORIN_RELEASE_BIN}_testkey;PELORIN_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
      RUN_SERIAL TRUE TIMEOUT 600)
  endforeach()
endif()
# The installer's hand-over where no program runs from memory: the way it takes there is tested on
# every machine that can make a PID namespace, not only on machines set so.
find_program(UNSHARE unshare)
if(UNSHARE AND TARGET test_update)
  add_test(NAME installer_no_memory_programs
    COMMAND ${CMAKE_SOURCE_DIR}/tests/app/update/no_memory_programs.sh $<TARGET_FILE:test_update>)
  set_tests_properties(installer_no_memory_programs PROPERTIES SKIP_RETURN_CODE 77
    ENVIRONMENT "PELORIN_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endif()
