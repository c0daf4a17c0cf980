# The private mirror end to end in one process: MirrorController with the real capture, screens
# and mirror window on a private Xvfb with openbox.
ul_integration_test(NAME integ_mirror_private SOURCES ${CMAKE_CURRENT_LIST_DIR}/mirror_private.cpp ${CMAKE_CURRENT_LIST_DIR}/../unit/unit_main.cpp
  LIBS umbraline_app umbraline_x11 umbraline_proc umbraline_desktop umbraline_fakes TIMEOUT 180)
