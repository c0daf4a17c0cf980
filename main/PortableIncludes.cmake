# Fails when a portable source includes an X11, xcb or PulseAudio header or a header of the Linux
# adapters. Portable: main/*.cpp|h except main.cpp, main/core/, main/artwork/, main/link/, main/menu/,
# main/selftest/ and main/platform/*.cpp|h
# (not its linux/ folder). Only main.cpp wires the adapters.
#   cmake -DUL_MAIN_DIR=<main folder> [-DUL_STAMP=<file touched on success>] -P PortableIncludes.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT UL_MAIN_DIR)
  message(FATAL_ERROR "UL_MAIN_DIR is not set")
endif()

file(GLOB portable LIST_DIRECTORIES false
  ${UL_MAIN_DIR}/*.cpp ${UL_MAIN_DIR}/*.h ${UL_MAIN_DIR}/platform/*.cpp ${UL_MAIN_DIR}/platform/*.h)
list(REMOVE_ITEM portable ${UL_MAIN_DIR}/main.cpp)
file(GLOB_RECURSE portable_deep LIST_DIRECTORIES false
  ${UL_MAIN_DIR}/core/*.cpp ${UL_MAIN_DIR}/core/*.h ${UL_MAIN_DIR}/artwork/*.cpp ${UL_MAIN_DIR}/artwork/*.h
  ${UL_MAIN_DIR}/link/*.cpp ${UL_MAIN_DIR}/link/*.h ${UL_MAIN_DIR}/menu/*.cpp ${UL_MAIN_DIR}/menu/*.h
  ${UL_MAIN_DIR}/selftest/*.cpp ${UL_MAIN_DIR}/selftest/*.h)
list(APPEND portable ${portable_deep})
list(SORT portable)

# The adapters' header names, found by name alone through an adapter library's include folder.
# A name that a portable header has too is left to the path rules below.
set(portable_names "")
foreach(file ${portable})
  get_filename_component(name ${file} NAME)
  list(APPEND portable_names ${name})
endforeach()
file(GLOB_RECURSE adapter_headers LIST_DIRECTORIES false ${UL_MAIN_DIR}/platform/linux/*.h)
set(adapter_names "")
foreach(file ${adapter_headers})
  get_filename_component(name ${file} NAME)
  if(NOT name IN_LIST portable_names)
    list(APPEND adapter_names ${name})
  endif()
endforeach()

set(faults "")
foreach(file ${portable})
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include")
  file(RELATIVE_PATH shown ${UL_MAIN_DIR}/.. ${file})
  foreach(line ${lines})
    if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*([<\"])([^>\"]+)[>\"]")
      continue()
    endif()
    set(quote "${CMAKE_MATCH_1}")
    set(header "${CMAKE_MATCH_2}")
    get_filename_component(header_name "${header}" NAME)
    set(why "")
    if(header MATCHES "^(xcb|X11|pulse)/")
      set(why "an X11, xcb or PulseAudio header")
    elseif(quote STREQUAL "\"" AND header MATCHES "(^|/)linux/")
      set(why "a header of the Linux adapters")
    elseif(header_name IN_LIST adapter_names)
      set(why "a header of the Linux adapters")
    endif()
    if(why)
      string(STRIP "${line}" line)
      list(APPEND faults "  ${shown}: ${line} (${why})")
    endif()
  endforeach()
endforeach()

if(faults)
  list(JOIN faults "\n" text)
  message(FATAL_ERROR "Portable code includes platform headers; only main/main.cpp may wire the "
    "adapters (main/platform/linux/*/):\n${text}")
endif()
if(UL_STAMP)
  file(TOUCH ${UL_STAMP})
endif()
