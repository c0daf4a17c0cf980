# The mirror window and screens on a private Xvfb with openbox.
ul_integration_test(NAME integ_window_mirror SOURCES ${CMAKE_CURRENT_LIST_DIR}/window_mirror.cpp
  LIBS umbraline_x11 TIMEOUT 120)
ul_integration_test(NAME integ_window_screens SOURCES ${CMAKE_CURRENT_LIST_DIR}/window_screens.cpp
  LIBS umbraline_x11 TIMEOUT 120)
ul_integration_test(NAME integ_window_content SOURCES ${CMAKE_CURRENT_LIST_DIR}/window_content.cpp
  LIBS umbraline_app umbraline_x11 umbraline_fakes TIMEOUT 240)
