# Real applications from Debian (scripts/packages.txt installs them) hidden by their desktop entry
# IDs in the real mirror, shown whole otherwise, and listed by name: one CTest test per application
# and way of launching it, so that ctest -j spreads them.
add_executable(integ_identity_apps ${CMAKE_CURRENT_LIST_DIR}/identity_apps.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../unit/unit_main.cpp)
target_link_libraries(integ_identity_apps PRIVATE umbraline_app umbraline_x11 umbraline_proc umbraline_desktop
  umbraline_fakes umbraline_testsupport GTest::gtest GTest::gmock)
foreach(app mousepad mousepad_gio mousepad_terminal calculator calculator_gio cutemaze xterm chromium idle)
  add_test(NAME integ_identity_apps_${app} COMMAND integ_identity_apps --gtest_filter=*/${app})
  set_tests_properties(integ_identity_apps_${app} PROPERTIES LABELS integration TIMEOUT 240
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;UL_SHARE_DIR=${UL_SHARE_DIR};UL_TEST_OUTPUT_DIR=${CMAKE_BINARY_DIR}/test-output")
endforeach()
