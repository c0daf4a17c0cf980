# The real program on Xvfb with openbox: settings edited in the file while the mirror runs.
ul_integration_test(NAME integ_settings_edits SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings_harness.cpp
  ${CMAKE_CURRENT_LIST_DIR}/settings_edits.cpp LIBS PkgConfig::XCB Qt6::Gui GTest::gtest_main TIMEOUT 180)
add_dependencies(integ_settings_edits umbraline)

# The real file store under writers in other processes (ul_settings_writer) and editors.
add_executable(ul_settings_writer ${CMAKE_CURRENT_LIST_DIR}/settings_writer.cpp)
target_link_libraries(ul_settings_writer PRIVATE umbraline_desktop)
ul_integration_test(NAME integ_settings_store SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings_store.cpp
  LIBS umbraline_desktop TIMEOUT 120)
target_compile_definitions(integ_settings_store PRIVATE UL_SETTINGS_WRITER="$<TARGET_FILE:ul_settings_writer>")
add_dependencies(integ_settings_store ul_settings_writer)
