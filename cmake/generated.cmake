# Generated sources of the library (PELORIN_GENERATED_SOURCES): the packed page.
#
# tools/pack_web.py packs web/ (comments removed, every script checked with node --check) into
# ${GEN_DIR}/_web_blob.cpp holding _web::BLOB. Every build packs it, so the tests can unpack the
# very archive an installed build carries; the server serves it only in the installed build
# (PELORIN_FROZEN), which also makes a page script that fails the check stop the build.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_program(PELORIN_NODE node)
file(GLOB PELORIN_WEB_FILES LIST_DIRECTORIES false CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/web/*)
file(GLOB PELORIN_WEB_FONTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/web/fonts/*.woff2)
set(PELORIN_FONT_DIR ${CMAKE_SOURCE_DIR}/node_modules/vazirmatn/fonts/webfonts)
file(GLOB PELORIN_PACKAGE_FONTS ${PELORIN_FONT_DIR}/Vazirmatn-Regular.woff2 ${PELORIN_FONT_DIR}/Vazirmatn-Medium.woff2
     ${PELORIN_FONT_DIR}/Vazirmatn-Bold.woff2)
set(PELORIN_WEB_BLOB ${GEN_DIR}/_web_blob.cpp)
set(PELORIN_WEB_ZIP ${GEN_DIR}/web.zip)
set(_pack_args --web ${CMAKE_SOURCE_DIR}/web --fonts ${PELORIN_FONT_DIR} --out ${PELORIN_WEB_BLOB} --zip ${PELORIN_WEB_ZIP})
if(PELORIN_NODE)
  list(APPEND _pack_args --node ${PELORIN_NODE})
endif()
if(PELORIN_FROZEN)
  list(APPEND _pack_args --strict)
endif()
add_custom_command(
  OUTPUT ${PELORIN_WEB_BLOB} ${PELORIN_WEB_ZIP}
  COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tools/pack_web.py ${_pack_args}
  DEPENDS ${PELORIN_WEB_FILES} ${PELORIN_WEB_FONTS} ${PELORIN_PACKAGE_FONTS} ${CMAKE_SOURCE_DIR}/tools/pack_web.py
  COMMENT "Packing the page"
  VERBATIM)
set(PELORIN_GENERATED_SOURCES ${PELORIN_WEB_BLOB})

# The saved-run reading rules the page and the server share, cut out of web/savedrules.js.
set(PELORIN_SAVEDRULES_HPP ${GEN_DIR}/savedrules_table.hpp)
add_custom_command(
  OUTPUT ${PELORIN_SAVEDRULES_HPP}
  COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tools/make_savedrules.py
          --rules ${CMAKE_SOURCE_DIR}/web/savedrules.js --out ${PELORIN_SAVEDRULES_HPP}
  DEPENDS ${CMAKE_SOURCE_DIR}/web/savedrules.js ${CMAKE_SOURCE_DIR}/tools/make_savedrules.py
  COMMENT "Reading the saved-run rules"
  VERBATIM)
list(APPEND PELORIN_GENERATED_SOURCES ${PELORIN_SAVEDRULES_HPP})

# The crypto pair tables, from the data files the listing tools write (one pair a line).
foreach(_table crypto_pairs:spot perp_pairs:perp)
  string(REPLACE ":" ";" _parts ${_table})
  list(GET _parts 0 _name)
  list(GET _parts 1 _kind)
  add_custom_command(
    OUTPUT ${GEN_DIR}/${_name}.cpp
    COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tools/make_pair_table.py --kind ${_kind}
            --data ${CMAKE_SOURCE_DIR}/app/store/${_name}.tsv --out ${GEN_DIR}/${_name}.cpp
    DEPENDS ${CMAKE_SOURCE_DIR}/app/store/${_name}.tsv ${CMAKE_SOURCE_DIR}/tools/make_pair_table.py
    COMMENT "Making the ${_name} table"
    VERBATIM)
  list(APPEND PELORIN_GENERATED_SOURCES ${GEN_DIR}/${_name}.cpp)
endforeach()
