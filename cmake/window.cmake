# The native-window module (GTK 3 + WebKitGTK 4.1), a shared object the program loads at run time,
# built only where those libraries are installed; without it the program opens the browser window.
pkg_check_modules(PELORIN_GTK QUIET IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
if(PELORIN_GTK_FOUND)
  add_library(pelorin_window MODULE ${CMAKE_SOURCE_DIR}/app/window/native/module.cpp)
  target_include_directories(pelorin_window PRIVATE ${CMAKE_SOURCE_DIR}/app)
  target_link_libraries(pelorin_window PRIVATE PkgConfig::PELORIN_GTK)
  set_target_properties(pelorin_window PROPERTIES
    PREFIX "lib" OUTPUT_NAME "pelorin_window"
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  # Built with the program, so a fresh build always has its window beside it.
  add_dependencies(pelorin pelorin_window)
  install(TARGETS pelorin_window LIBRARY DESTINATION bin)
else()
  message(STATUS "GTK 3 or WebKitGTK 4.1 not found: the native window is not built; the program opens the browser window")
endif()
