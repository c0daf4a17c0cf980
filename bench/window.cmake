# Presentation of the mirror's layer tree in its X window, on a private Xvfb.
add_executable(bench_window_present ${CMAKE_CURRENT_LIST_DIR}/window_present.cpp)
target_link_libraries(bench_window_present PRIVATE umbraline_x11 umbraline_testsupport)
target_include_directories(bench_window_present PRIVATE ${PROJECT_SOURCE_DIR}/tests/integration)
