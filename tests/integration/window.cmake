# The mirror window and screens on a private Xvfb with openbox. The tests build the window
# adapters from their own sources, so they do not wait on the rest of umbraline_x11.
set(UL_WINDOW_ADAPTER_SOURCES
  ${PROJECT_SOURCE_DIR}/main/platform/linux/X11Display.cpp
  ${PROJECT_SOURCE_DIR}/main/platform/linux/X11Screens.cpp
  ${PROJECT_SOURCE_DIR}/main/platform/linux/X11MirrorWindow.cpp
  ${PROJECT_SOURCE_DIR}/main/platform/linux/X11Presenter.cpp)
add_library(ul_window_adapters STATIC ${UL_WINDOW_ADAPTER_SOURCES})
target_link_libraries(ul_window_adapters PUBLIC umbraline_linux PkgConfig::XCB)

ul_integration_test(NAME integ_window_mirror SOURCES ${CMAKE_CURRENT_LIST_DIR}/window_mirror.cpp
  LIBS ul_window_adapters TIMEOUT 120)
ul_integration_test(NAME integ_window_screens SOURCES ${CMAKE_CURRENT_LIST_DIR}/window_screens.cpp
  LIBS ul_window_adapters TIMEOUT 120)
