ul_unit_test(NAME unit_menu_status SOURCES ${CMAKE_CURRENT_LIST_DIR}/menu_status.cpp ${CMAKE_CURRENT_LIST_DIR}/unit_main.cpp
  LIBS umbraline_app)
ul_unit_test(NAME unit_menu_apps SOURCES ${CMAKE_CURRENT_LIST_DIR}/menu_apps.cpp ${CMAKE_CURRENT_LIST_DIR}/unit_main.cpp
  LIBS umbraline_app umbraline_desktop)
ul_unit_test(NAME unit_menu_chooser SOURCES ${CMAKE_CURRENT_LIST_DIR}/menu_chooser.cpp ${CMAKE_CURRENT_LIST_DIR}/unit_main.cpp
  LIBS umbraline_desktop)
