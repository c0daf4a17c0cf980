# The browser link over real loopback sockets: the server with raw TCP clients and curl, the
# application names over real desktop entries and processes, and the whole program's link.
ul_integration_test(NAME integ_link_server SOURCES ${CMAKE_CURRENT_LIST_DIR}/link_server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../unit/unit_main.cpp LIBS umbraline_app umbraline_fakes TIMEOUT 120)
ul_integration_test(NAME integ_link_names SOURCES ${CMAKE_CURRENT_LIST_DIR}/link_names.cpp
  LIBS umbraline_app umbraline_proc umbraline_desktop GTest::gtest_main TIMEOUT 60)
ul_integration_test(NAME integ_link_program SOURCES ${CMAKE_CURRENT_LIST_DIR}/link_program.cpp
  LIBS Qt6::Core GTest::gtest_main TIMEOUT 120)
add_dependencies(integ_link_program umbraline)
