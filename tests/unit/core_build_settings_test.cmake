# Which service origins and egress probe addresses a build accepts: runs the settings check for
# each case in a table and compares accepted / refused.
set(check ${SOURCE_DIR}/cmake/check_build_settings.cmake)
set(https_origin "https://api.kivaro.example")
set(local_origin "http://127.0.0.1:8787")
set(https_probe "https://ip.kivaro.example/")
set(local_probe "http://127.0.0.1:8787/ip")

# release | origin | probe | expected
set(cases
  "OFF|${local_origin}|${local_probe}|accepted"
  "OFF|${https_origin}|${https_probe}|accepted"
  "OFF|http://localhost|http://[::1]:9/ip|accepted"
  "ON|${https_origin}|${https_probe}|accepted"
  "ON|${https_origin}|https://ip.kivaro.example|accepted"
  "ON|${https_origin}|http://ip.kivaro.example/|refused"
  "ON|${https_origin}|${local_probe}|refused"
  "ON|${local_origin}|${https_probe}|refused"
  "OFF|${local_origin}|http://ip.kivaro.example/|refused"
  "OFF|${local_origin}|http://127.0.0.1.example/|refused"
  "OFF|${local_origin}|ftp://ip.kivaro.example/|refused"
  "OFF|http://api.kivaro.example|${local_probe}|refused"
  "OFF|${https_origin}/api|${https_probe}|refused")

set(failures 0)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 release)
  list(GET fields 1 origin)
  list(GET fields 2 probe)
  list(GET fields 3 expected)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DKIVARO_RELEASE=${release} -DKIVARO_BFF_BASE_URL=${origin}
            -DKIVARO_EGRESS_PROBE_URL=${probe} -P ${check}
    RESULT_VARIABLE code OUTPUT_QUIET ERROR_QUIET)
  if(code EQUAL 0)
    set(got accepted)
  else()
    set(got refused)
  endif()
  if(NOT got STREQUAL expected)
    message(SEND_ERROR "release=${release} origin=${origin} probe=${probe}: ${got}, expected ${expected}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} build-setting case(s) wrong")
endif()
message(STATUS "every build-setting case as expected")
