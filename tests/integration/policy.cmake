# The whole program on Xvfb with openbox and a private PulseAudio server: the mirror follows a
# microphone recording by itself, and the modes "always" and "off".
# The meeting grace twice: shortened through the program's test-only setting, and the real minute
# (label realtime: left out of the sanitizer run, which gains nothing from waiting it out again).
ul_integration_test(NAME integ_policy_meeting SOURCES ${CMAKE_CURRENT_LIST_DIR}/policy_program.cpp
  ${CMAKE_CURRENT_LIST_DIR}/policy_meeting.cpp LIBS PkgConfig::XCB Qt6::Gui GTest::gtest_main TIMEOUT 240
  ARGS --gtest_filter=*/shortened)
get_test_property(integ_policy_meeting ENVIRONMENT UL_POLICY_MEETING_ENV)
add_test(NAME integ_policy_meeting_real COMMAND integ_policy_meeting --gtest_filter=*/realMinute)
set_tests_properties(integ_policy_meeting_real PROPERTIES LABELS "integration;realtime" TIMEOUT 240
  ENVIRONMENT "${UL_POLICY_MEETING_ENV}")
ul_integration_test(NAME integ_policy_modes SOURCES ${CMAKE_CURRENT_LIST_DIR}/policy_program.cpp
  ${CMAKE_CURRENT_LIST_DIR}/policy_modes.cpp LIBS PkgConfig::XCB Qt6::Gui GTest::gtest_main TIMEOUT 120)
add_dependencies(integ_policy_meeting umbraline)
add_dependencies(integ_policy_modes umbraline)
