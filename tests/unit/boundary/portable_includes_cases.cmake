# Runs the portable-include check over a small main/ tree per case: the tree holds a few adapter
# headers and an entry point that includes them; each case adds one file with one include line.
cmake_minimum_required(VERSION 3.25)

# file | include line | whether the check must fail
set(cases
  "core/Bad.cpp|#include <xcb/xcb.h>|fail"
  "artwork/Bad.h|#include <X11/Xlib.h>|fail"
  "platform/Bad.h|#include <pulse/pulseaudio.h>|fail"
  "Bad.cpp|#include \"linux/x11/X11Display.h\"|fail"
  "core/Bad.h|#include \"platform/linux/proc/ProcCameraDevices.h\"|fail"
  "artwork/tools/bad.cpp|#include \"QtClock.h\"|fail"
  "platform/Bad.cpp|  #  include \"X11Display.h\"|fail"
  "link/Bad.cpp|#include \"QtClock.h\"|fail"
  "menu/Bad.h|#include <xcb/xcb.h>|fail"
  "core/Good.cpp|#include \"Layer.h\"|pass"
  "platform/Good.cpp|#include <QString>|pass"
  "platform/linux/x11/X11Other.cpp|#include <xcb/xcb.h>|pass"
  "platform/linux/audio/Pulse.cpp|#include <pulse/pulseaudio.h>|pass"
  "main.cpp|#include \"X11Display.h\"|pass"
)

set(wrong "")
set(index 0)
foreach(entry IN LISTS cases)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 file)
  list(GET parts 1 include)
  list(GET parts 2 expected)
  math(EXPR index "${index} + 1")
  set(root ${UL_WORK_DIR}/case${index}/main)
  file(REMOVE_RECURSE ${UL_WORK_DIR}/case${index})
  file(WRITE ${root}/platform/Layer.h "#pragma once\n#include <QRect>\n")
  file(WRITE ${root}/platform/linux/x11/X11Display.h "#pragma once\n#include <xcb/xcb.h>\n")
  file(WRITE ${root}/platform/linux/proc/ProcCameraDevices.h "#pragma once\n")
  file(WRITE ${root}/platform/linux/desktop/QtClock.h "#pragma once\n#include \"Clock.h\"\n")
  file(WRITE ${root}/core/Settings.cpp "#include \"Layer.h\"\n")
  file(WRITE ${root}/main.cpp "#include \"QtClock.h\"\n#include \"ProcCameraDevices.h\"\n")
  file(APPEND ${root}/${file} "// a case\n${include}\nint x;\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -DUL_MAIN_DIR=${root} -P ${UL_CHECK}
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(expected STREQUAL "fail")
    # The check must fail and name the file and the line.
    string(STRIP "${include}" line)
    string(FIND "${err}" "main/${file}: ${line}" named)
    if(result EQUAL 0)
      list(APPEND wrong "  ${file} with '${include}': passed, should fail")
    elseif(named EQUAL -1)
      list(APPEND wrong "  ${file} with '${include}': failed without naming it:\n${err}")
    endif()
  elseif(NOT result EQUAL 0)
    list(APPEND wrong "  ${file} with '${include}': failed, should pass:\n${err}")
  endif()
endforeach()

if(wrong)
  list(JOIN wrong "\n" text)
  message(FATAL_ERROR "The portable-include check judged wrongly:\n${text}")
endif()
message(STATUS "${index} cases judged as expected")
