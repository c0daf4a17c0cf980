# End to end: the companion extension in a real Chromium (Debian's chromium) against the real
# program, on Xvfb with openbox. Label e2e: run by the normal build's ctest, not by the sanitizer
# pass (the browser is not built with the sanitizers).
add_executable(e2e_share ${CMAKE_CURRENT_LIST_DIR}/e2e_share.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../integration/settings_harness.cpp)
target_include_directories(e2e_share PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../integration)
target_link_libraries(e2e_share PRIVATE umbraline_testsupport PkgConfig::XCB Qt6::Network Qt6::Gui GTest::gtest)
target_compile_definitions(e2e_share PRIVATE UL_E2E_PAGE="${CMAKE_CURRENT_LIST_DIR}/share_page.html")
add_dependencies(e2e_share umbraline ul_colorwin)
add_test(NAME e2e_share COMMAND e2e_share)
set_tests_properties(e2e_share PROPERTIES LABELS e2e TIMEOUT 240
  ENVIRONMENT "QT_QPA_PLATFORM=offscreen;UL_SHARE_DIR=${UL_SHARE_DIR};UL_BINARY=$<TARGET_FILE:umbraline>;UL_TEST_OUTPUT_DIR=${CMAKE_BINARY_DIR}/test-output")
