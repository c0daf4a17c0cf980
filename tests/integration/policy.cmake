# The whole program on Xvfb with openbox and a private PulseAudio server: the mirror follows a
# microphone recording by itself, and the modes "always" and "off".
ul_integration_test(NAME integ_policy_meeting SOURCES ${CMAKE_CURRENT_LIST_DIR}/policy_program.cpp
  ${CMAKE_CURRENT_LIST_DIR}/policy_meeting.cpp LIBS PkgConfig::XCB Qt6::Gui GTest::gtest_main TIMEOUT 240)
ul_integration_test(NAME integ_policy_modes SOURCES ${CMAKE_CURRENT_LIST_DIR}/policy_program.cpp
  ${CMAKE_CURRENT_LIST_DIR}/policy_modes.cpp LIBS PkgConfig::XCB Qt6::Gui GTest::gtest_main TIMEOUT 120)
add_dependencies(integ_policy_meeting umbraline)
add_dependencies(integ_policy_modes umbraline)
