ul_unit_test(NAME unit_link_app SOURCES ${CMAKE_CURRENT_LIST_DIR}/link_app.cpp ${CMAKE_CURRENT_LIST_DIR}/unit_main.cpp
  LIBS umbraline_app)
ul_unit_test(NAME unit_link_names SOURCES ${CMAKE_CURRENT_LIST_DIR}/link_names.cpp
  LIBS umbraline_app GTest::gtest_main)
