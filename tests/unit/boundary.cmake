# The build's check of the portable code's boundary (main/PortableIncludes.cmake), run over small
# source trees that each hold one include.
add_test(NAME unit_portable_includes
  COMMAND ${CMAKE_COMMAND} -DUL_CHECK=${PROJECT_SOURCE_DIR}/main/PortableIncludes.cmake
    -DUL_WORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/portable_includes
    -P ${CMAKE_CURRENT_LIST_DIR}/boundary/portable_includes_cases.cmake)
set_tests_properties(unit_portable_includes PROPERTIES LABELS unit)
