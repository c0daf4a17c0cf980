# Artwork benchmarks.
add_executable(bench_card ${CMAKE_CURRENT_LIST_DIR}/artwork_card.cpp)
target_link_libraries(bench_card PRIVATE umbraline_artwork)
target_compile_definitions(bench_card PRIVATE UL_BENCH_SHARE_DIR="${UL_SHARE_DIR}")
add_dependencies(bench_card umbraline_resources)
