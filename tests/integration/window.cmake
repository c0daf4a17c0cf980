# The mirror window and screens on a private Xvfb with openbox.
ul_integration_test(NAME integ_window_mirror SOURCES ${CMAKE_CURRENT_LIST_DIR}/window_mirror.cpp
  LIBS umbraline_x11 TIMEOUT 120)
ul_integration_test(NAME integ_window_screens SOURCES ${CMAKE_CURRENT_LIST_DIR}/window_screens.cpp
  LIBS umbraline_x11 TIMEOUT 120)
# The mirror window's content as share dialogs read it, under openbox and again under other window
# managers (UL_TEST_WINDOW_MANAGER): frames managed or override-redirect, tiling, compositing.
ul_integration_test(NAME integ_window_content SOURCES ${CMAKE_CURRENT_LIST_DIR}/window_content.cpp ${CMAKE_CURRENT_LIST_DIR}/../unit/unit_main.cpp
  LIBS umbraline_app umbraline_x11 umbraline_proc umbraline_desktop umbraline_fakes TIMEOUT 240)
get_test_property(integ_window_content ENVIRONMENT UL_WINDOW_CONTENT_ENV)
foreach(wm fluxbox xfwm4 i3 awesome)
  add_test(NAME integ_window_content_${wm} COMMAND integ_window_content)
  set_tests_properties(integ_window_content_${wm} PROPERTIES LABELS integration TIMEOUT 240
    ENVIRONMENT "${UL_WINDOW_CONTENT_ENV};UL_TEST_WINDOW_MANAGER=${wm}")
endforeach()
# The program's restarts on screen changes (the window read through Composite meanwhile), and the
# capture thread's end with the controller.
ul_integration_test(NAME integ_window_restart SOURCES ${CMAKE_CURRENT_LIST_DIR}/window_restart.cpp ${CMAKE_CURRENT_LIST_DIR}/../unit/unit_main.cpp
  LIBS umbraline_app umbraline_x11 umbraline_proc umbraline_desktop umbraline_fakes TIMEOUT 180)
# Stops and the server grab: the grab's guard in a process of the test's own, then the real program
# stopped with SIGTSTP again and again while it draws (the X server with openbox).
ul_integration_test(NAME integ_window_stops SOURCES ${CMAKE_CURRENT_LIST_DIR}/policy_program.cpp
  ${CMAKE_CURRENT_LIST_DIR}/window_stops.cpp LIBS umbraline_x11 PkgConfig::XCB Qt6::Gui GTest::gtest_main TIMEOUT 240)
add_dependencies(integ_window_stops umbraline)
