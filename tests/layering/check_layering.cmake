# The layering, checked from the outside:
# - the logic library (context, routing, state, l10n, api, vpn, update, platform, core) links no
#   GTK or GDK;
# - no file in those folders includes a screen, a widget, the root, the desktop presence or the
#   first frame, and none includes a folder above its own: from the top, the app's objects
#   (context), the navigation guard and the router (routing, router.h), the controllers (state),
#   texts (l10n), the backend client, engine and updater (api, vpn, update: peers), the
#   launcher's services (platform), the ground floor (core);
# - the view side keeps its own order above the logic: the app core's start and the root
#   (core_start.cpp, app.h), the root's parts (root/), the screens and the desktop presence
#   (peers), the widgets, the first frame (splash/ and its entry, main.h); none includes a
#   folder above its own; a widget includes no controller (state/), except the three feature
#   widgets that read and drive one (the update card and the two sheets);
# - the splash library (SPLASH, when built), all the first frame waits for, links GTK's C library
#   and nothing of the C++ bindings or of the app core's networking, dates, QR codes, keyring or
#   panel indicator; its sources (splash/, main) include no C++ binding either.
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
  forbid("${splash_needed}"
         "lib(soup|icu|qrencode|secret|ayatana|dbusmenu|kivaro_core|[a-z]+mm-|sigc)"
         "the splash library (first frame)")
endif()

# 3. Includes, in sources and headers alike (a header nobody compiles yet still counts).
# All layers from the top down, the view side's first; "|" joins peers. A name is a folder of
# app/, or a file at the top of app/ without its extension (the root, the router, the entries).
set(view_layers "app|core_start" root "screens|presence" widgets "splash|main")
set(logic_layers context "routing|router" state l10n "api|vpn|update" platform core)
set(layers ${view_layers} ${logic_layers})
list(LENGTH view_layers first_logic_layer)
# The widgets that take a controller, as a screen does; no other widget includes state/.
set(feature_widgets widgets/update_card widgets/free_plan_sheet widgets/redeem_sheet)
# What the logic may not include at all: any view, or the toolkit.
set(view_pattern "\"(screens|widgets|root|presence|splash)/|\"(app|main)\\.h\"|<(gtk|gdk|gtkmm|gdkmm)[/.]")
# What the first frame may not include: the C++ bindings, which it must not wait for.
set(bindings_pattern "<[a-z]+mm[/.-]|<sigc")

# The layer index of `name` (a folder or a top-level file's stem) into `out`, -1 for none.
function(layer_of name out)
  set(index 0)
  foreach(layer ${layers})
    string(REPLACE "|" ";" members "${layer}")
    if(name IN_LIST members)
      set(${out} ${index} PARENT_SCOPE)
      return()
    endif()
    math(EXPR index "${index} + 1")
  endforeach()
  set(${out} -1 PARENT_SCOPE)
endfunction()

set(index 0)
foreach(layer ${layers})
  string(REPLACE "|" ";" members "${layer}")
  set(files)
  foreach(name ${members})
    if(IS_DIRECTORY ${SOURCE_DIR}/app/${name})
      file(GLOB_RECURSE found ${SOURCE_DIR}/app/${name}/*.h ${SOURCE_DIR}/app/${name}/*.cpp)
    else()
      file(GLOB found ${SOURCE_DIR}/app/${name}.h ${SOURCE_DIR}/app/${name}.cpp)
    endif()
    if(NOT found)
      message(FATAL_ERROR "app/${name} is listed in the layers but holds no source")
    endif()
    list(APPEND files ${found})
  endforeach()
  foreach(file ${files})
    file(RELATIVE_PATH rel ${SOURCE_DIR}/app ${file})
    file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include")
    foreach(line ${includes})
      if(index GREATER_EQUAL first_logic_layer AND line MATCHES "${view_pattern}")
        list(APPEND failures "app/${rel} includes a view: ${line}")
        continue()
      endif()
      if(rel MATCHES "^(splash/|main\\.)" AND line MATCHES "${bindings_pattern}")
        list(APPEND failures "app/${rel} is the first frame and includes a C++ binding: ${line}")
      endif()
      if(NOT line MATCHES "\"(([a-z0-9_]+)(/[^\"]*|\\.h))\"")
        continue()
      endif()
      set(target ${CMAKE_MATCH_2})
      string(REGEX REPLACE "\\.(h|cpp)$" "" module "${rel}")
      if(rel MATCHES "^widgets/" AND target STREQUAL "state" AND NOT module IN_LIST feature_widgets)
        list(APPEND failures "app/${rel} is a widget that knows a controller: ${line}")
      endif()
      layer_of(${target} above)
      if(above GREATER_EQUAL 0 AND above LESS index)
        list(APPEND failures "app/${rel} reaches up to ${target}: ${line}")
      endif()
    endforeach()
  endforeach()
  math(EXPR index "${index} + 1")
endforeach()

if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "layering broken:\n  ${text}")
endif()
message(STATUS "layering holds: ${needed}")
