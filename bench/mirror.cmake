# Mirroring cost (capture + presentation in the mirror window) against an MIT-SHM grab, and the
# latency of a change as a reader of the mirror window sees it, on a private Xvfb with openbox,
# without and then with picom. Not run by the tests.
add_executable(bench_mirror ${CMAKE_CURRENT_LIST_DIR}/mirror_stream.cpp)
target_link_libraries(bench_mirror PRIVATE umbraline_x11 umbraline_testsupport)
add_dependencies(bench_mirror ul_colorwin)
# What many override-redirect windows cost the capture: memory (peak, and after they went), the
# frames' grab of the server and another client's round trips, against the capture stopped.
add_executable(bench_mirror_popups ${CMAKE_CURRENT_LIST_DIR}/mirror_popups.cpp)
target_link_libraries(bench_mirror_popups PRIVATE umbraline_x11 umbraline_testsupport)
add_dependencies(bench_mirror_popups ul_colorwin)
