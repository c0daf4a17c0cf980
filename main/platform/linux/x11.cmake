# X11 adapters (capture, window list, screens, mirror window): files named X11*.cpp.
file(GLOB UL_X11_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/X11*.cpp)
ul_library(umbraline_x11 SOURCES ${UL_X11_SOURCES} LIBS umbraline_linux PkgConfig::XCB)
