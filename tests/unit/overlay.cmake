# The privacy overlay's regions and card layers, and pick mode, against fakes.
ul_unit_test(NAME unit_overlay_cards SOURCES ${CMAKE_CURRENT_LIST_DIR}/overlay_cards.cpp ${CMAKE_CURRENT_LIST_DIR}/unit_main.cpp
  LIBS umbraline_app)
ul_unit_test(NAME unit_overlay_pick SOURCES ${CMAKE_CURRENT_LIST_DIR}/overlay_pick.cpp ${CMAKE_CURRENT_LIST_DIR}/unit_main.cpp
  LIBS umbraline_app)
