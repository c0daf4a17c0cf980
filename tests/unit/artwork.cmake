# Artwork: brand, privacy card and brand mark, pick tile, tray symbols.
foreach(what brand card tile symbols)
  ul_unit_test(NAME unit_artwork_${what}
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/artwork_${what}.cpp ${CMAKE_CURRENT_LIST_DIR}/artwork_main.cpp
    LIBS umbraline_artwork)
  # The tests read the installed logo from UL_SHARE_DIR.
  add_dependencies(unit_artwork_${what} umbraline_resources)
endforeach()
