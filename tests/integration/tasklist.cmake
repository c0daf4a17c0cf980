# The hidden applications out of a real panel's task list (tint2) while the real program mirrors,
# under openbox (UL_TEST_WINDOW_MANAGER=xfwm4 runs it under xfwm4).
ul_integration_test(NAME integ_tasklist_panel SOURCES ${CMAKE_CURRENT_LIST_DIR}/tasklist_panel.cpp
  LIBS Qt6::Network GTest::gtest_main TIMEOUT 240)
add_dependencies(integ_tasklist_panel umbraline)
