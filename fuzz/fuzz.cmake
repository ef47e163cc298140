# Fuzz targets, built with clang's libFuzzer when clang is present (the main build may use GCC).
# fuzz/run.sh builds them and runs each for a set time; ./test runs them for a few seconds so they
# keep building and running. The request reader's corpus is also replayed as a normal GoogleTest
# (tests/app/server/test_http_parser.cpp).
find_program(PELORIN_CLANGXX NAMES clang++ clang++-16 clang++-15 clang++-14)
if(PELORIN_CLANGXX)
  set(_fuzz_flags -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined
                  -I${CMAKE_SOURCE_DIR}/app -I${CMAKE_SOURCE_DIR}/fuzz)
  set(_fuzz_outs)
  # pelorin_fuzz_target(<name> <target source> <sources under app/>...): fuzz_<name> in the build folder.
  function(pelorin_fuzz_target name main)
    set(out ${CMAKE_BINARY_DIR}/fuzz_${name})
    set(srcs ${CMAKE_SOURCE_DIR}/fuzz/${main})
    set(deps ${CMAKE_SOURCE_DIR}/fuzz/${main})
    foreach(s ${ARGN})
      list(APPEND srcs ${CMAKE_SOURCE_DIR}/app/${s})
      string(REGEX REPLACE "\\.cpp$" ".hpp" h ${s})
      list(APPEND deps ${CMAKE_SOURCE_DIR}/app/${s} ${CMAKE_SOURCE_DIR}/app/${h})
    endforeach()
    file(GLOB checks ${CMAKE_SOURCE_DIR}/fuzz/*_check.hpp)
    add_custom_command(
      OUTPUT ${out}
      COMMAND ${PELORIN_CLANGXX} ${_fuzz_flags} ${srcs} -o ${out}
      DEPENDS ${deps} ${checks}
      COMMENT "Building the ${name} fuzz target with clang"
      VERBATIM)
    set(_fuzz_outs ${_fuzz_outs} ${out} PARENT_SCOPE)
  endfunction()
  pelorin_fuzz_target(http_parser http_parser_fuzz.cpp server/http_parser.cpp core/utf8.cpp)
  pelorin_fuzz_target(json json_fuzz.cpp core/json.cpp core/utf8.cpp)
  add_custom_target(fuzz_targets DEPENDS ${_fuzz_outs})
endif()
