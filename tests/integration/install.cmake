# The install tree (cmake --install into a temporary DESTDIR, checked with the Debian tools, its
# program run from it) and the Debian package (built with CPack, read and unpacked with dpkg-deb).
foreach(area tree package)
  ul_integration_test(NAME integ_install_${area} SOURCES ${CMAKE_CURRENT_LIST_DIR}/install_${area}.cpp
    LIBS Qt6::Gui Qt6::Network GTest::gtest_main TIMEOUT 300)
  target_compile_definitions(integ_install_${area} PRIVATE UL_BUILD_DIR="${CMAKE_BINARY_DIR}"
    UL_APP_ID="${UL_APP_ID}" UL_VERSION="${PROJECT_VERSION}")
  add_dependencies(integ_install_${area} umbraline umbraline_icons umbraline_resources)
endforeach()
