# Mirroring cost (capture + presentation in the mirror window) against an MIT-SHM grab, and the
# latency of a change as a reader of the mirror window sees it, on a private Xvfb with openbox,
# without and then with picom. Not run by the tests.
add_executable(bench_mirror ${CMAKE_CURRENT_LIST_DIR}/mirror_stream.cpp)
target_link_libraries(bench_mirror PRIVATE umbraline_x11 umbraline_testsupport)
add_dependencies(bench_mirror ul_colorwin)
