# Cost of one probe tick (microphone users + camera test) against a private PulseAudio server.
add_executable(bench_probe ${CMAKE_CURRENT_LIST_DIR}/probe_tick.cpp)
target_link_libraries(bench_probe PRIVATE umbraline_audio umbraline_proc umbraline_core umbraline_testsupport)
