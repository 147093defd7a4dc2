# Which service origins, egress probe addresses and pinned release keys a build accepts: runs the
# settings check for each case in a table and compares accepted / refused.
cmake_policy(SET CMP0007 NEW)
set(check ${SOURCE_DIR}/cmake/check_build_settings.cmake)
set(https_origin "https://api.kivaro.example")
set(local_origin "http://127.0.0.1:8787")
set(https_probe "https://ip.kivaro.example/")
set(local_probe "http://127.0.0.1:8787/ip")
set(key "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a")
set(next_key "3D4017C3E843895A92B70AA74D1B7EBC9C982CCF2EC4968CC0CD55F12AF4660C")

# release | origin | probe | pinned keys (comma for the list separator) | expected
set(cases
  "OFF|${local_origin}|${local_probe}||accepted"
  "OFF|${https_origin}|${https_probe}|${key}|accepted"
  "OFF|http://localhost|http://[::1]:9/ip||accepted"
  "ON|${https_origin}|${https_probe}|${key}|accepted"
  "ON|${https_origin}|https://ip.kivaro.example|${key}|accepted"
  "ON|${https_origin}|http://ip.kivaro.example/|${key}|refused"
  "ON|${https_origin}|${local_probe}|${key}|refused"
  "ON|${local_origin}|${https_probe}|${key}|refused"
  "OFF|${local_origin}|http://ip.kivaro.example/||refused"
  "OFF|${local_origin}|http://127.0.0.1.example/||refused"
  "OFF|${local_origin}|ftp://ip.kivaro.example/||refused"
  "OFF|http://api.kivaro.example|${local_probe}||refused"
  "OFF|${https_origin}/api|${https_probe}||refused"
  # A release build pins at least one key; any build pins only well-formed keys.
  "ON|${https_origin}|${https_probe}||refused"
  "ON|${https_origin}|${https_probe}|${key},${next_key}|accepted"
  "OFF|${local_origin}|${local_probe}|${key}|accepted"
  "OFF|${local_origin}|${local_probe}|${key}00|refused"
  "OFF|${local_origin}|${local_probe}|not-a-key|refused"
  "ON|${https_origin}|${https_probe}|${key},zz5a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a|refused"
  # No key pinned: only a lab build for a loopback origin.
  "OFF|${https_origin}|${https_probe}||refused"
  # Degenerate keys: any of them lets a constant forgery pass.
  "OFF|${local_origin}|${local_probe}|0100000000000000000000000000000000000000000000000000000000000000|refused"
  "OFF|${local_origin}|${local_probe}|ECFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF7F|refused"
  "OFF|${local_origin}|${local_probe}|0000000000000000000000000000000000000000000000000000000000000000|refused"
  "OFF|${local_origin}|${local_probe}|0000000000000000000000000000000000000000000000000000000000000080|refused"
  "OFF|${local_origin}|${local_probe}|26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05|refused"
  "OFF|${local_origin}|${local_probe}|26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85|refused"
  "OFF|${local_origin}|${local_probe}|c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a|refused"
  "ON|${https_origin}|${https_probe}|${key},c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa|refused"
  "OFF|${local_origin}|${local_probe}|edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f|refused"
  "OFF|${local_origin}|${local_probe}|ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff|refused"
  "OFF|${local_origin}|${local_probe}|0100000000000000000000000000000000000000000000000000000000000080|refused")

set(failures 0)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 release)
  list(GET fields 1 origin)
  list(GET fields 2 probe)
  list(GET fields 3 keys)
  list(GET fields 4 expected)
  string(REPLACE "," ";" keys "${keys}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DKIVARO_RELEASE=${release} -DKIVARO_BFF_BASE_URL=${origin}
            -DKIVARO_EGRESS_PROBE_URL=${probe} "-DKIVARO_RELEASE_KEYS=${keys}" -P ${check}
    RESULT_VARIABLE code OUTPUT_QUIET ERROR_QUIET)
  if(code EQUAL 0)
    set(got accepted)
  else()
    set(got refused)
  endif()
  if(NOT got STREQUAL expected)
    message(SEND_ERROR "release=${release} origin=${origin} probe=${probe} keys=${keys}: ${got}, expected ${expected}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} build-setting case(s) wrong")
endif()
message(STATUS "every build-setting case as expected")
