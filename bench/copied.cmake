# What judging a new window's pixels over a hidden window costs (reads, comparison, memory kept),
# against the same map taken in where nothing is judged. Not run by the tests.
add_executable(bench_copied_pixels ${CMAKE_CURRENT_LIST_DIR}/copied_pixels.cpp)
target_link_libraries(bench_copied_pixels PRIVATE umbraline_x11 umbraline_testsupport)
