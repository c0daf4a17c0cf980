# The hidden applications out of a real panel's task list (tint2) while the real program mirrors,
# under openbox and again under xfwm4 with its compositor (UL_TEST_WINDOW_MANAGER).
ul_integration_test(NAME integ_tasklist_panel SOURCES ${CMAKE_CURRENT_LIST_DIR}/tasklist_panel.cpp
  LIBS Qt6::Network GTest::gtest_main TIMEOUT 240)
add_dependencies(integ_tasklist_panel umbraline)
get_test_property(integ_tasklist_panel ENVIRONMENT UL_TASKLIST_PANEL_ENV)
add_test(NAME integ_tasklist_panel_xfwm4 COMMAND integ_tasklist_panel)
set_tests_properties(integ_tasklist_panel_xfwm4 PROPERTIES LABELS integration TIMEOUT 240
  ENVIRONMENT "${UL_TASKLIST_PANEL_ENV};UL_TEST_WINDOW_MANAGER=xfwm4")
