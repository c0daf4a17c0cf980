# Load on the extension's loopback server (wrk and a client of our own) while the whole program
# mirrors a private Xvfb; 1,000 idle connections held meanwhile.
add_executable(bench_link_load ${CMAKE_CURRENT_LIST_DIR}/link_load.cpp)
target_link_libraries(bench_link_load PRIVATE umbraline_testsupport Qt6::Core)
add_dependencies(bench_link_load umbraline)
