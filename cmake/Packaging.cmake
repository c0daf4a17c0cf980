# The Debian package: `cpack -G DEB` in the build folder (scripts/package.sh runs it) makes
# umbraline_<version>_<arch>.deb from the install rules, under /usr. dpkg-shlibdeps names the
# libraries' packages; the Qt platform plugin and the font are loaded at run time, so they are
# named here.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME umbraline)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Umbraline")
set(CPACK_PACKAGE_CONTACT "Umbraline developers <umbraline@example.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Private screen mirror that keeps chosen applications out of screen sharing")
set(CPACK_PACKAGE_DESCRIPTION "Umbraline lives in the system tray of an X11 desktop. During a meeting it offers the window “Full screen (private)”: a live picture of the display in which the windows of the applications you chose to hide are left out. Share that window instead of the whole screen.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Stripped of debugging information, as a Debian binary package is.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION x11)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, fonts-dejavu-core")
include(CPack)
