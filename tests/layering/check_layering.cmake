# The layering, checked from the outside:
# - the logic library (state, api, vpn, update, core, platform, l10n) links no GTK or GDK;
# - no file in those folders includes a screen, a widget, the router view or the root, and none
#   reaches up to the router;
# - the splash library (SPLASH, when built), all the first frame waits for, links GTK and nothing
#   of the app core's networking, dates, QR codes, keyring or panel indicator.
# Run by CTest as core_layering: cmake -DSOURCE_DIR=... -DPROBE=... -DREADELF=... [-DSPLASH=...]
# -P this file.

cmake_minimum_required(VERSION 3.25)

set(failures "")

# The shared libraries `file` needs at run time, into `out`.
function(needed_libraries file out)
  execute_process(COMMAND ${READELF} -d ${file} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot read ${file}")
  endif()
  string(REGEX MATCHALL "Shared library: \\[[^]]+\\]" libs "${dynamic}")
  set(${out} "${libs}" PARENT_SCOPE)
endfunction()

# Adds a failure for each library of `libs` that matches `forbidden`.
function(forbid libs forbidden who)
  foreach(lib ${libs})
    if(lib MATCHES "${forbidden}")
      list(APPEND failures "${who} links ${lib}")
    endif()
  endforeach()
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

# 1. Every object of the logic library, linked into one program: what it needs at run time.
needed_libraries(${PROBE} needed)
if(NOT needed)
  message(FATAL_ERROR "${PROBE} needs no shared library at all: the probe is not what it seems")
endif()
forbid("${needed}" "lib(gtk|gdk|gtkmm|gdkmm|atk|pango|cairo)" "the logic library")

# 2. The first frame's library: what it needs at run time.
if(SPLASH)
  needed_libraries(${SPLASH} splash_needed)
  if(NOT splash_needed MATCHES "libgtk-3")
    list(APPEND failures "the splash library does not link GTK: not what it seems")
  endif()
  forbid("${splash_needed}" "lib(soup|icu|qrencode|secret|ayatana|dbusmenu|kivaro_core)"
         "the splash library (first frame)")
endif()

# 3. Includes, in sources and headers alike (a header nobody compiles yet still counts).
set(logic_dirs state api vpn update core platform l10n)
# Above the logic: screens, widgets, the router's page stack, the root and entry point.
set(view_pattern "\"(screens|widgets)/|\"(router_view|app|main)\\.h\"|<(gtk|gdk|gtkmm|gdkmm)[/.]")
# The router sits above the controllers too; no arrow points up from them to it.
set(router_pattern "\"router(_guard)?\\.h\"")
# Includes that are on their way out; each must still exist, so the list only ever shrinks.
set(expected_to_go)

foreach(dir ${logic_dirs})
  file(GLOB_RECURSE files ${SOURCE_DIR}/app/${dir}/*.h ${SOURCE_DIR}/app/${dir}/*.cpp)
  foreach(file ${files})
    file(RELATIVE_PATH rel ${SOURCE_DIR}/app ${file})
    file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include")
    foreach(line ${includes})
      if(line MATCHES "${view_pattern}")
        list(APPEND failures "app/${rel} includes a view: ${line}")
      elseif(line MATCHES "${router_pattern}")
        string(REGEX MATCH "router(_guard)?\\.h" header "${line}")
        if("${rel}:${header}" IN_LIST expected_to_go)
          list(APPEND still_there "${rel}:${header}")
        else()
          list(APPEND failures "app/${rel} reaches up to the router: ${line}")
        endif()
      endif()
    endforeach()
  endforeach()
endforeach()

foreach(entry ${expected_to_go})
  if(entry IN_LIST still_there)
    message(STATUS "expected to go: ${entry}")
  else()
    list(APPEND failures "${entry} is gone: drop it from expected_to_go in ${CMAKE_CURRENT_LIST_FILE}")
  endif()
endforeach()

if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "layering broken:\n  ${text}")
endif()
message(STATUS "layering holds: ${needed}")
