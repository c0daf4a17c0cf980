# Soak of the mirror's privacy: a randomised hostile scene under a real window manager, every
# mirror frame read back through Composite and checked for hidden pixels. The test command runs
# it for 30 seconds under openbox after the tests and prints its figures (scripts/test.sh); see
# the program's header for the 10-minute runs.
add_executable(bench_mirror_soak ${CMAKE_CURRENT_LIST_DIR}/mirror_soak.cpp)
target_link_libraries(bench_mirror_soak PRIVATE umbraline_app umbraline_x11 umbraline_proc umbraline_desktop umbraline_fakes umbraline_testsupport)
target_include_directories(bench_mirror_soak PRIVATE ${PROJECT_SOURCE_DIR}/tests/integration)
add_dependencies(bench_mirror_soak ul_colorwin)
