ul_unit_test(NAME unit_layer_model SOURCES ${CMAKE_CURRENT_LIST_DIR}/layer_model.cpp LIBS umbraline_platform)
