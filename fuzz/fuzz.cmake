# Fuzz targets, built with clang's libFuzzer when clang is present (the main build may use GCC).
# Not part of ./test: fuzz/run.sh runs them for a set time. The corpus is replayed as a normal
# GoogleTest (tests/app/server/test_http_parser.cpp).
find_program(PELORIN_CLANGXX NAMES clang++ clang++-16 clang++-15 clang++-14)
if(PELORIN_CLANGXX)
  set(_fuzz_out ${CMAKE_BINARY_DIR}/fuzz_http_parser)
  add_custom_command(
    OUTPUT ${_fuzz_out}
    COMMAND ${PELORIN_CLANGXX} -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined
            -I${CMAKE_SOURCE_DIR}/app -I${CMAKE_SOURCE_DIR}/fuzz
            ${CMAKE_SOURCE_DIR}/fuzz/http_parser_fuzz.cpp ${CMAKE_SOURCE_DIR}/app/server/http_parser.cpp
            -o ${_fuzz_out}
    DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/http_parser_fuzz.cpp ${CMAKE_SOURCE_DIR}/fuzz/http_parser_check.hpp
            ${CMAKE_SOURCE_DIR}/app/server/http_parser.cpp ${CMAKE_SOURCE_DIR}/app/server/http_parser.hpp
    COMMENT "Building the request reader's fuzz target with clang"
    VERBATIM)
  add_custom_target(fuzz_targets DEPENDS ${_fuzz_out})
endif()
