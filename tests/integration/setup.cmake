# The extension set-up's browser lookup over a temporary XDG tree and PATH, with fake browsers
# that record how they were started.
ul_integration_test(NAME integ_setup_browsers SOURCES ${CMAKE_CURRENT_LIST_DIR}/setup_browsers.cpp
  LIBS umbraline_desktop GTest::gtest_main TIMEOUT 120)
# The clipboard adapter on a private X server, read back by a second process.
ul_integration_test(NAME integ_setup_clipboard SOURCES ${CMAKE_CURRENT_LIST_DIR}/setup_clipboard.cpp
  LIBS umbraline_desktop TIMEOUT 120)
# The whole program's set-up from the welcome alert, with a fake browser.
ul_integration_test(NAME integ_setup_program SOURCES ${CMAKE_CURRENT_LIST_DIR}/setup_program.cpp
  LIBS Qt6::Gui GTest::gtest TIMEOUT 120)
add_dependencies(integ_setup_program umbraline)
