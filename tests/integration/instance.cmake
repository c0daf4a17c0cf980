# One running program per user and display: a second start with real processes on real X servers.
ul_integration_test(NAME integ_single_instance SOURCES ${CMAKE_CURRENT_LIST_DIR}/instance_program.cpp
  LIBS umbraline_desktop Qt6::Network GTest::gtest_main TIMEOUT 180)
add_dependencies(integ_single_instance umbraline)
