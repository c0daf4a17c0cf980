# The presenter's draw list (flattened layer tree, what a commit repaints) without X.
ul_unit_test(NAME unit_present_drawlist SOURCES ${CMAKE_CURRENT_LIST_DIR}/present_drawlist.cpp
  LIBS umbraline_x11 GTest::gtest_main)
