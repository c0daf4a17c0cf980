# Microphone users against a private PulseAudio server; cameras against device nodes made here.
ul_integration_test(NAME integ_devices_pulse SOURCES ${CMAKE_CURRENT_LIST_DIR}/devices_pulse.cpp
  LIBS umbraline_audio umbraline_proc TIMEOUT 120)
ul_integration_test(NAME integ_devices_camera SOURCES ${CMAKE_CURRENT_LIST_DIR}/devices_camera.cpp
  LIBS umbraline_proc GTest::gtest_main TIMEOUT 60)
ul_integration_test(NAME integ_devices_probe SOURCES ${CMAKE_CURRENT_LIST_DIR}/devices_probe.cpp
  LIBS umbraline_proc TIMEOUT 120)
add_dependencies(integ_devices_probe umbraline)
ul_integration_test(NAME integ_devices_pipewire SOURCES ${CMAKE_CURRENT_LIST_DIR}/devices_pipewire.cpp
  LIBS umbraline_audio TIMEOUT 120)
# Without PipeWire every test of it is skipped, and so is the program in CTest's count.
set_tests_properties(integ_devices_pipewire PROPERTIES SKIP_REGULAR_EXPRESSION "PipeWire is not installed here")
