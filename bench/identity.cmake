# Cost of naming applications: the desktop-entry index and running-application lookups over /proc.
add_executable(bench_identity ${CMAKE_CURRENT_LIST_DIR}/identity_lookup.cpp)
target_link_libraries(bench_identity PRIVATE umbraline_proc)
