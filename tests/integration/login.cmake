# The autostart entry, started by a real desktop-entry launcher (GLib's gio launch).
ul_integration_test(NAME integ_login_item SOURCES ${CMAKE_CURRENT_LIST_DIR}/login_item.cpp
  LIBS umbraline_desktop GTest::gtest_main TIMEOUT 120)
