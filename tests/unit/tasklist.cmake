# Keeping hidden applications out of task lists: the per-window rule and the program's policy,
# against fakes.
ul_unit_test(NAME unit_tasklist_policy SOURCES ${CMAKE_CURRENT_LIST_DIR}/tasklist_policy.cpp ${CMAKE_CURRENT_LIST_DIR}/unit_main.cpp
  LIBS umbraline_app)
