# The test window program: a solid-colour X client driven by command line and stdin.
add_executable(ul_colorwin ${PROJECT_SOURCE_DIR}/tests/support/colorwin.cpp)
target_link_libraries(ul_colorwin PRIVATE PkgConfig::XCB)
target_compile_definitions(umbraline_testsupport PRIVATE UL_COLORWIN_PATH="$<TARGET_FILE:ul_colorwin>")
add_dependencies(umbraline_testsupport ul_colorwin)

ul_integration_test(NAME integ_capture_xserver SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_xserver.cpp
  LIBS GTest::gtest_main TIMEOUT 120)

# The capture adapters built from their own sources, so the tests do not wait on the rest of
# umbraline_x11.
set(UL_CAPTURE_ADAPTER_SOURCES
  ${PROJECT_SOURCE_DIR}/main/platform/linux/X11Connection.cpp
  ${PROJECT_SOURCE_DIR}/main/platform/linux/X11CaptureScene.cpp
  ${PROJECT_SOURCE_DIR}/main/platform/linux/X11CaptureCompositor.cpp
  ${PROJECT_SOURCE_DIR}/main/platform/linux/X11CaptureStream.cpp
  ${PROJECT_SOURCE_DIR}/main/platform/linux/X11CaptureService.cpp
  ${PROJECT_SOURCE_DIR}/main/platform/linux/X11WindowList.cpp
  ${PROJECT_SOURCE_DIR}/main/platform/linux/X11Permission.cpp)
add_library(ul_capture_adapters STATIC ${UL_CAPTURE_ADAPTER_SOURCES})
target_link_libraries(ul_capture_adapters PUBLIC umbraline_platform PkgConfig::XCB Qt6::Gui QCoro6::Core)
target_include_directories(ul_capture_adapters PUBLIC ${PROJECT_SOURCE_DIR}/main/platform/linux)

ul_integration_test(NAME integ_capture_stream SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_stream.cpp
  LIBS ul_capture_adapters TIMEOUT 180)
ul_integration_test(NAME integ_capture_session SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_session.cpp
  LIBS ul_capture_adapters TIMEOUT 180)
ul_integration_test(NAME integ_capture_windowlist SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_windowlist.cpp
  LIBS ul_capture_adapters TIMEOUT 120)
