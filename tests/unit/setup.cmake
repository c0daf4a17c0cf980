# The extension's set-up flow: fakes for the browser and the clipboard, the real files adapter
# over a temporary data folder.
ul_unit_test(NAME unit_setup_extension SOURCES ${CMAKE_CURRENT_LIST_DIR}/setup_extension.cpp
  ${CMAKE_CURRENT_LIST_DIR}/unit_main.cpp LIBS umbraline_app umbraline_desktop)
