# The X core of the X11 adapters against a real X server: atoms, extensions, the error policy,
# id owners, event handlers.
ul_integration_test(NAME integ_xcore_connection SOURCES ${CMAKE_CURRENT_LIST_DIR}/xcore_connection.cpp
  LIBS umbraline_x11 GTest::gtest_main TIMEOUT 60)
