# The test window program: a solid-colour X client driven by command line and stdin.
add_executable(ul_colorwin ${PROJECT_SOURCE_DIR}/tests/support/colorwin.cpp)
target_link_libraries(ul_colorwin PRIVATE PkgConfig::XCB)
target_compile_definitions(umbraline_testsupport PRIVATE UL_COLORWIN_PATH="$<TARGET_FILE:ul_colorwin>")
add_dependencies(umbraline_testsupport ul_colorwin)

ul_integration_test(NAME integ_capture_xserver SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_xserver.cpp
  LIBS GTest::gtest_main TIMEOUT 120)

ul_integration_test(NAME integ_capture_stream SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_stream.cpp
  LIBS umbraline_x11 TIMEOUT 180)
ul_integration_test(NAME integ_capture_session SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_session.cpp
  LIBS umbraline_x11 TIMEOUT 180)
ul_integration_test(NAME integ_capture_windowlist SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_windowlist.cpp
  LIBS umbraline_x11 umbraline_proc TIMEOUT 120)
