# Microphone users (libpulse) and cameras (/proc scan): files named Pulse*.cpp and Proc*.cpp.
file(GLOB UL_DEVICES_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/Pulse*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/Proc*.cpp)
ul_library(umbraline_devices SOURCES ${UL_DEVICES_SOURCES} LIBS umbraline_linux PkgConfig::PULSE)
