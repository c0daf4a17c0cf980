ul_integration_test(NAME integ_launch_watcher SOURCES ${CMAKE_CURRENT_LIST_DIR}/launch_watcher.cpp
  LIBS umbraline_x11 umbraline_proc TIMEOUT 60)
