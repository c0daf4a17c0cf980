# Cost of one privacy-overlay pass (regions, card layers, masks) with scripted window lists.
add_executable(bench_overlay_pass ${CMAKE_CURRENT_LIST_DIR}/overlay_pass.cpp)
target_link_libraries(bench_overlay_pass PRIVATE umbraline_app umbraline_fakes)
target_include_directories(bench_overlay_pass PRIVATE ${PROJECT_SOURCE_DIR}/tests)
