# The extension set-up's browser lookup over a temporary XDG tree and PATH, with fake browsers
# that record how they were started.
ul_integration_test(NAME integ_setup_browsers SOURCES ${CMAKE_CURRENT_LIST_DIR}/setup_browsers.cpp
  LIBS umbraline_desktop GTest::gtest_main TIMEOUT 120)
# The clipboard adapter on a private X server, read back by a second process.
ul_integration_test(NAME integ_setup_clipboard SOURCES ${CMAKE_CURRENT_LIST_DIR}/setup_clipboard.cpp
  LIBS umbraline_desktop TIMEOUT 120)
