# Checks of the addresses compiled into core/config. Included by the top CMakeLists.txt; a test
# also runs it on its own: cmake -DKIVARO_RELEASE=ON -DKIVARO_BFF_BASE_URL=... -P this file.
#
# Only loopback may be plain http, and never in a release build: the service origin carries the
# credentials, and an egress probe over plain http could be answered by anyone on the path, so
# "connected" would prove nothing.
set(kivaro_loopback "(127\\.0\\.0\\.1|localhost|\\[::1\\])(:[0-9]+)?")

if(NOT KIVARO_BFF_BASE_URL MATCHES "^https://[^/]+$")
  if(KIVARO_RELEASE OR NOT KIVARO_BFF_BASE_URL MATCHES "^http://${kivaro_loopback}$")
    message(FATAL_ERROR "KIVARO_BFF_BASE_URL must be an https origin without a path (loopback http only for local builds): ${KIVARO_BFF_BASE_URL}")
  endif()
endif()

if(NOT KIVARO_EGRESS_PROBE_URL MATCHES "^https://[^/]+(/.*)?$")
  if(KIVARO_RELEASE OR NOT KIVARO_EGRESS_PROBE_URL MATCHES "^http://${kivaro_loopback}(/.*)?$")
    message(FATAL_ERROR "KIVARO_EGRESS_PROBE_URL must be an https address (loopback http only for local builds): ${KIVARO_EGRESS_PROBE_URL}")
  endif()
endif()

# Updates are installed only when one of these keys signed them. Only a lab build (loopback
# origin) may pin none and then installs unsigned updates (with a warning in the log): a build for
# a real service without a key would take any program its backend serves.
# A degenerate key (of small order, or not canonically encoded) would let anyone sign for it.
set(kivaro_small_order_keys
  0100000000000000000000000000000000000000000000000000000000000000
  ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f
  0000000000000000000000000000000000000000000000000000000000000000
  0000000000000000000000000000000000000000000000000000000000000080
  26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05
  26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85
  c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a
  c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa)
foreach(key IN LISTS KIVARO_RELEASE_KEYS)
  string(LENGTH "${key}" length)
  if(NOT key MATCHES "^[0-9a-fA-F]+$" OR NOT length EQUAL 64)
    message(FATAL_ERROR "KIVARO_RELEASE_KEYS holds something that is not a public key (64 hexadecimal digits): ${key}")
  endif()
  string(TOLOWER "${key}" lower)
  # Small order; y >= 2^255 - 19; or x = 0 written with a sign bit. (list(FIND): this file also
  # runs as a script, where IN_LIST is not on.)
  list(FIND kivaro_small_order_keys "${lower}" small_order)
  if(NOT small_order EQUAL -1 OR
     lower MATCHES "^(e[d-f]|f[0-9a-f])(ff)+(7f|ff)$" OR
     lower MATCHES "^01(00)+80$" OR lower MATCHES "^ec(ff)+ff$")
    message(FATAL_ERROR "KIVARO_RELEASE_KEYS holds a degenerate public key, for which anyone can make a valid signature: ${key}")
  endif()
endforeach()
if(NOT KIVARO_RELEASE_KEYS)
  if(KIVARO_RELEASE)
    message(FATAL_ERROR "A release build needs KIVARO_RELEASE_KEYS: the public key(s) its updates must be signed with (tools/release-sign)")
  elseif(NOT KIVARO_BFF_BASE_URL MATCHES "^http://${kivaro_loopback}$")
    message(FATAL_ERROR "A build for ${KIVARO_BFF_BASE_URL} needs KIVARO_RELEASE_KEYS: only a loopback origin may install unsigned updates (tools/release-sign)")
  endif()
endif()
