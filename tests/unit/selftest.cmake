# The self-test's report: its lines, the colour rule and the failures, against fakes.
ul_unit_test(NAME unit_selftest_report SOURCES ${CMAKE_CURRENT_LIST_DIR}/selftest_report.cpp ${CMAKE_CURRENT_LIST_DIR}/unit_main.cpp
  LIBS umbraline_app)
