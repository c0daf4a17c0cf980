# The tray item of the whole program in a real XEmbed tray (trayer) under openbox, clicked for real.
ul_integration_test(NAME integ_menu_tray SOURCES ${CMAKE_CURRENT_LIST_DIR}/menu_tray.cpp
  LIBS Qt6::Core Qt6::Gui Qt6::Network GTest::gtest_main TIMEOUT 120)
add_dependencies(integ_menu_tray umbraline)
# The menu's desktop lookups over real desktop entries, icon themes and a stand-in settings program.
ul_integration_test(NAME integ_menu_desktop SOURCES ${CMAKE_CURRENT_LIST_DIR}/menu_desktop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../unit/unit_main.cpp LIBS umbraline_desktop umbraline_fakes TIMEOUT 60)
# The application chooser on Xvfb with openbox and Qt's xcb platform, driven by real keys; and the
# whole program's "Choose Another App…" in a real tray, down to the stored choice.
ul_integration_test(NAME integ_menu_chooser SOURCES ${CMAKE_CURRENT_LIST_DIR}/menu_chooser.cpp
  LIBS umbraline_desktop Qt6::Widgets TIMEOUT 180)
add_dependencies(integ_menu_chooser umbraline)
