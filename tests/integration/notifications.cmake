# Notification pop-ups: the notification server's owner followed on a private session bus, and
# (with the real program on Xvfb) its pop-ups left out of the mirror.
add_executable(ul_notifyd ${CMAKE_CURRENT_LIST_DIR}/notifications_service.cpp)
target_link_libraries(ul_notifyd PRIVATE Qt6::Core Qt6::DBus PkgConfig::XCB)

ul_integration_test(NAME integ_notifications_dbus SOURCES ${CMAKE_CURRENT_LIST_DIR}/notifications_dbus.cpp
  LIBS umbraline_desktop TIMEOUT 120)
add_dependencies(integ_notifications_dbus ul_notifyd)
ul_integration_test(NAME integ_notifications_program SOURCES ${CMAKE_CURRENT_LIST_DIR}/notifications_program.cpp
  ${CMAKE_CURRENT_LIST_DIR}/settings_harness.cpp LIBS PkgConfig::XCB Qt6::Gui Qt6::DBus TIMEOUT 240)
add_dependencies(integ_notifications_program umbraline ul_notifyd)
