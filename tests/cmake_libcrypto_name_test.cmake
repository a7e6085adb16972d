# Run by ctest as `cmake -P`: which libcrypto names the configure step accepts
# on Apple, and that other platforms take any name.
include("${CMAKE_CURRENT_LIST_DIR}/../cmake/LibcryptoName.cmake")

set(failures 0)
# name | apple | accepted
foreach(case
    "/usr/lib/libcrypto.dylib|1|0"
    "/usr/lib/libcrypto.46.dylib|1|0"
    "libcrypto.dylib|1|0"
    "libcrypto.3.dylib|1|0"
    "@rpath/libcrypto.3.dylib|1|1"
    "@executable_path/../Frameworks/libcrypto.3.dylib|1|1"
    "/opt/homebrew/opt/openssl@3/lib/libcrypto.3.dylib|1|1"
    "/usr/local/opt/openssl@3/lib/libcrypto.3.dylib|1|1"
    "libcrypto.so.3|0|1"
    "/usr/lib/x86_64-linux-gnu/libcrypto.so.3|0|1")
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 name)
  list(GET fields 1 apple)
  list(GET fields 2 accepted)
  kavri_libcrypto_name_problem("${name}" ${apple} problem)
  if(accepted AND NOT problem STREQUAL "")
    message(SEND_ERROR "rejected \"${name}\" (Apple: ${apple}): ${problem}")
    math(EXPR failures "${failures} + 1")
  elseif(NOT accepted AND problem STREQUAL "")
    message(SEND_ERROR "accepted \"${name}\" (Apple: ${apple})")
    math(EXPR failures "${failures} + 1")
  elseif(NOT accepted AND NOT problem MATCHES "@rpath/libcrypto.3.dylib")
    message(SEND_ERROR "the reason for \"${name}\" names no way out: ${problem}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} libcrypto name case(s) failed")
endif()
