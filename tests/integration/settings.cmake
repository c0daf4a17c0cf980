# The real program on Xvfb with openbox: settings edited in the file while the mirror runs.
ul_integration_test(NAME integ_settings_edits SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings_harness.cpp
  ${CMAKE_CURRENT_LIST_DIR}/settings_edits.cpp LIBS PkgConfig::XCB Qt6::Gui GTest::gtest_main TIMEOUT 180)
add_dependencies(integ_settings_edits umbraline)
