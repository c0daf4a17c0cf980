# What a captured frame shows, as plain rules over regions: attribution, trust, visibility.
ul_unit_test(NAME unit_capture_layout SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_layout.cpp
  LIBS umbraline_x11 GTest::gtest_main)
# The capture's frame layout (drawn windows, where each is seen, trust, pool slots) without X.
ul_unit_test(NAME unit_capture_frame SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_frame.cpp
  LIBS umbraline_x11 GTest::gtest_main)
