# The real program's self-test on Xvfb with openbox, and scripts/run.sh without a display (it
# builds nothing new here: UL_BUILD_DIR points it at this build, UL_SKIP_PACKAGES=1 skips the
# package step).
ul_integration_test(NAME integ_selftest SOURCES ${CMAKE_CURRENT_LIST_DIR}/selftest_program.cpp ${CMAKE_CURRENT_LIST_DIR}/../unit/unit_main.cpp
  LIBS umbraline_app umbraline_desktop Qt6::Gui TIMEOUT 240)
target_compile_definitions(integ_selftest PRIVATE UL_SOURCE_DIR="${PROJECT_SOURCE_DIR}" UL_BUILD_DIR="${CMAKE_BINARY_DIR}")
add_dependencies(integ_selftest umbraline ul_colorwin ul_display_snapshot)
