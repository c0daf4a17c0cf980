ul_unit_test(NAME unit_core_settings SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_settings.cpp ${CMAKE_CURRENT_LIST_DIR}/unit_main.cpp
  LIBS umbraline_core umbraline_desktop)
ul_unit_test(NAME unit_core_mirror SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_mirror.cpp ${CMAKE_CURRENT_LIST_DIR}/unit_main.cpp
  LIBS umbraline_app)
ul_unit_test(NAME unit_core_app SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_app.cpp ${CMAKE_CURRENT_LIST_DIR}/unit_main.cpp
  LIBS umbraline_app)
