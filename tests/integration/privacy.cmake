# The mirror's privacy against hostile scenes under real window managers: MirrorController with the
# real adapters on a private Xvfb per test, the mirror window read back through Composite.
# Each program's cases run as one CTest test per window manager, so that ctest -j spreads them.
set(UL_PRIVACY_LIBS umbraline_app umbraline_x11 umbraline_proc umbraline_desktop umbraline_fakes umbraline_testsupport GTest::gtest GTest::gmock)
set(UL_PRIVACY_ENV "QT_QPA_PLATFORM=offscreen;UL_SHARE_DIR=${UL_SHARE_DIR};UL_TEST_OUTPUT_DIR=${CMAKE_BINARY_DIR}/test-output")

# ul_privacy_test(NAME name SOURCE file WMS wm... [TIMEOUT s]): gtest cases whose names end in
# "/<wm>" or "_<wm>", one CTest test per window manager.
function(ul_privacy_test)
  cmake_parse_arguments(ARG "" "NAME;SOURCE;TIMEOUT" "WMS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${ARG_NAME} ${ARG_SOURCE} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../unit/unit_main.cpp)
  target_link_libraries(${ARG_NAME} PRIVATE ${UL_PRIVACY_LIBS})
  foreach(wm ${ARG_WMS})
    add_test(NAME ${ARG_NAME}_${wm} COMMAND ${ARG_NAME} --gtest_filter=*/${wm}:*_${wm})
    set_tests_properties(${ARG_NAME}_${wm} PROPERTIES LABELS integration TIMEOUT ${ARG_TIMEOUT}
      ENVIRONMENT "${UL_PRIVACY_ENV}")
  endforeach()
endfunction()

ul_privacy_test(NAME integ_privacy_wm SOURCE ${CMAKE_CURRENT_LIST_DIR}/privacy_wm.cpp
  WMS openbox fluxbox icewm xfwm4 i3 awesome mutter muffin TIMEOUT 240)
ul_privacy_test(NAME integ_privacy_faults SOURCE ${CMAKE_CURRENT_LIST_DIR}/privacy_faults.cpp
  WMS openbox fluxbox TIMEOUT 400)
ul_privacy_test(NAME integ_overlay_mirror SOURCE ${CMAKE_CURRENT_LIST_DIR}/overlay_mirror.cpp
  WMS openbox fluxbox icewm xfwm4 i3 awesome mutter muffin TIMEOUT 240)
ul_privacy_test(NAME integ_overlay_pick SOURCE ${CMAKE_CURRENT_LIST_DIR}/overlay_pick.cpp
  WMS openbox fluxbox icewm xfwm4 i3 awesome mutter muffin TIMEOUT 120)
# The user's own screen while the mirror runs (under compositing managers), and frames with
# invisible borders read back as the user sees them.
ul_privacy_test(NAME integ_privacy_desktop SOURCE ${CMAKE_CURRENT_LIST_DIR}/privacy_desktop.cpp
  WMS xfwm4 picom mutter muffin openbox fluxbox icewm i3 awesome TIMEOUT 240)
