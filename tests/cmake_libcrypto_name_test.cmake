# Run by ctest as `cmake -P`: which libcrypto names the configure step accepts
# on Apple (other platforms take any name), the name it defaults to on Apple,
# and the install name it reads from otool's output.
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/../cmake/LibcryptoName.cmake")

set(failures 0)
function(fail text)
  message(SEND_ERROR "${text}")
  math(EXPR count "${failures} + 1")
  set(failures ${count} PARENT_SCOPE)
endfunction()

set(bundle_rpath "@executable_path/../Frameworks")
# Two Homebrew trees of links made here: openssl@3 3.4.1 is the version the
# opt link leads to, 3.3.2_1 an older keg left beside it; in the Intel-style
# tree the link is absolute. A folder that is merely named Cellar has no opt
# link beside it.
set(scratch "${CMAKE_CURRENT_BINARY_DIR}/libcrypto-name-trees")
file(REMOVE_RECURSE "${scratch}")
set(brew "${scratch}/homebrew")
set(intel "${scratch}/usr-local")
foreach(keg "${brew}/Cellar/openssl@3/3.4.1" "${brew}/Cellar/openssl@3/3.3.2_1" "${intel}/Cellar/openssl@3/3.3.2_1"
        "${scratch}/me/Cellar/build/out")
  file(MAKE_DIRECTORY "${keg}/lib")
  file(TOUCH "${keg}/lib/libcrypto.3.dylib")
endforeach()
file(MAKE_DIRECTORY "${brew}/opt" "${intel}/opt")
file(CREATE_LINK ../Cellar/openssl@3/3.4.1 "${brew}/opt/openssl@3" SYMBOLIC)
file(CREATE_LINK "${intel}/Cellar/openssl@3/3.3.2_1" "${intel}/opt/openssl@3" SYMBOLIC)
set(cellar "${brew}/Cellar/openssl@3/3.4.1/lib/libcrypto.3.dylib")
set(opt "${brew}/opt/openssl@3/lib/libcrypto.3.dylib")
set(old_keg "${brew}/Cellar/openssl@3/3.3.2_1/lib/libcrypto.3.dylib")
set(intel_cellar "${intel}/Cellar/openssl@3/3.3.2_1/lib/libcrypto.3.dylib")
set(intel_opt "${intel}/opt/openssl@3/lib/libcrypto.3.dylib")
set(named_cellar "${scratch}/me/Cellar/build/out/lib/libcrypto.3.dylib")
set(own "/Users/dev/openssl/lib/libcrypto.3.dylib")
# name | apple | the helper's run-paths | "" when accepted, else what the reason must name as the way out
foreach(case
    "/usr/lib/libcrypto.dylib|1|${bundle_rpath}|@rpath/libcrypto.3.dylib"
    "/usr/lib/libcrypto.46.dylib|1|${bundle_rpath}|@rpath/libcrypto.3.dylib"
    "libcrypto.dylib|1|${bundle_rpath}|@rpath/libcrypto.3.dylib"
    "libcrypto.3.dylib|1|${bundle_rpath}|@rpath/libcrypto.3.dylib"
    # Unversioned: a missing file sends dyld's fallback search to /usr/lib.
    "/opt/homebrew/opt/openssl@3/lib/libcrypto.dylib|1|${bundle_rpath}|versioned file (libcrypto.3.dylib)"
    "@rpath/libcrypto.dylib|1|${bundle_rpath}|versioned file (libcrypto.3.dylib)"
    # Inside a Cellar: gone after the next upgrade; the opt path survives it.
    "${cellar}|1|${bundle_rpath}|=${opt}"
    "${intel_cellar}|1|${bundle_rpath}|=${intel_opt}"
    "${opt}|1|${bundle_rpath}|"
    "${intel_opt}|1|${bundle_rpath}|"
    # A keg the opt link does not lead to, or a folder merely named Cellar: no
    # opt path stands for it, and it is taken as it is.
    "${old_keg}|1|${bundle_rpath}|"
    "${named_cellar}|1|${bundle_rpath}|"
    "/opt/local/lib/libcrypto.3.dylib|1||"
    # Relative, or an @ name dyld does not know: looked for from the working directory.
    "lib/libcrypto.3.dylib|1|${bundle_rpath}|working directory"
    "./libcrypto.3.dylib|1|${bundle_rpath}|working directory"
    "../Frameworks/libcrypto.3.dylib|1|${bundle_rpath}|working directory"
    "~/lib/libcrypto.3.dylib|1|${bundle_rpath}|working directory"
    "@bundle_path/libcrypto.3.dylib|1|${bundle_rpath}|working directory"
    "@loader_path/../Frameworks/libcrypto.3.dylib|1||"
    # @rpath/ needs a run-path; @executable_path/ does not.
    "@rpath/libcrypto.3.dylib|1|${bundle_rpath}|"
    "@rpath/libcrypto.3.dylib|1|/opt/homebrew/opt/openssl@3/lib|"
    "@rpath/libcrypto.3.dylib|1||-DKAVRI_RPATH=@executable_path/../Frameworks"
    "@executable_path/../Frameworks/libcrypto.3.dylib|1||"
    "libcrypto.so.3|0||"
    "/usr/lib/x86_64-linux-gnu/libcrypto.so.3|0||")
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 name)
  list(GET fields 1 apple)
  list(GET fields 2 run_paths)
  list(GET fields 3 way_out)
  kavri_libcrypto_name_problem("${name}" ${apple} "${run_paths}" problem)
  set(where "\"${name}\" (Apple: ${apple}, run-paths: \"${run_paths}\")")
  if(way_out STREQUAL "" AND NOT problem STREQUAL "")
    fail("rejected ${where}: ${problem}")
  elseif(NOT way_out STREQUAL "" AND problem STREQUAL "")
    fail("accepted ${where}")
  elseif(NOT way_out STREQUAL "")
    string(FIND "${problem}" "${way_out}" found)
    if(found EQUAL -1)
      fail("the reason for ${where} does not name \"${way_out}\": ${problem}")
    endif()
    # One sentence, not a list of its parts (which reads "...; ;...").
    if(problem MATCHES ";" OR problem MATCHES "[.:] [A-Z]")
      fail("the reason for ${where} is not one sentence: ${problem}")
    endif()
  endif()
endforeach()

# The default name on Apple: the library found with its links resolved | its install name ("" unread) | the default
foreach(case
    # Homebrew writes the opt path as the install name of what it pours.
    "${cellar}|${opt}|${opt}"
    # Install name unread: the opt path made from the Cellar path, where the link leads to that keg.
    "${cellar}||${opt}"
    "${intel_cellar}||${intel_opt}"
    "${old_keg}||${old_keg}"
    "${named_cellar}||${named_cellar}"
    # An install name inside a Cellar is moved out of it too.
    "${cellar}|${cellar}|${opt}"
    "/opt/local/lib/libcrypto.3.dylib|/opt/local/lib/libcrypto.3.dylib|/opt/local/lib/libcrypto.3.dylib"
    "/opt/local/lib/libcrypto.3.dylib||/opt/local/lib/libcrypto.3.dylib"
    "${own}|@rpath/libcrypto.3.dylib|@rpath/libcrypto.3.dylib"
    # A bare install name would be searched for, a relative one looked for
    # from the working directory: the path found instead.
    "${own}|libcrypto.3.dylib|${own}"
    "${own}|lib/libcrypto.3.dylib|${own}"
    "${own}|@bundle_path/libcrypto.3.dylib|${own}"
    "${own}|@loader_path/libcrypto.3.dylib|@loader_path/libcrypto.3.dylib")
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 real_path)
  list(GET fields 1 install_name)
  list(GET fields 2 expected)
  kavri_choose_libcrypto_name("${real_path}" "${install_name}" name)
  if(NOT name STREQUAL expected)
    fail("default for \"${real_path}\" (install name \"${install_name}\"): \"${name}\", not \"${expected}\"")
  endif()
  kavri_libcrypto_name_problem("${name}" 1 "${bundle_rpath}" problem)
  if(NOT problem STREQUAL "")
    fail("the default \"${name}\" is refused: ${problem}")
  endif()
endforeach()

# `otool -D` output | the install name read from it
foreach(case
    "${cellar}:\n${opt}\n|${opt}"
    "${cellar} (architecture x86_64):\n${opt}\n${cellar} (architecture arm64):\n${opt}\n|${opt}"
    "/usr/local/lib/libfoo.a:\n|"
    "|")
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 output)
  list(GET fields 1 expected)
  kavri_install_name_from_otool("${output}" name)
  if(NOT name STREQUAL expected)
    fail("install name from \"${output}\": \"${name}\", not \"${expected}\"")
  endif()
endforeach()

# The whole default on Apple, in a Homebrew tree of links made here, with a
# stand-in for otool that answers @rpath/libcrypto.3.dylib: it is asked about
# the file the links lead to, its answer is taken when it succeeds, and when
# it fails the opt path is made from the Cellar path.
set(keg_lib "${brew}/Cellar/openssl@3/3.4.1/lib")
file(CREATE_LINK libcrypto.3.dylib "${keg_lib}/libcrypto.dylib" SYMBOLIC)
set(KAVRI_OTOOL "${brew}/otool")
set(APPLE 1)
# otool's exit status | the default
foreach(case "0|@rpath/libcrypto.3.dylib" "1|${brew}/opt/openssl@3/lib/libcrypto.3.dylib")
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 status)
  list(GET fields 1 expected)
  file(WRITE "${KAVRI_OTOOL}" "#!/bin/sh\necho \"$*\" > '${brew}/asked'\n"
                              "printf '%s:\\n@rpath/libcrypto.3.dylib\\n' \"$2\"\nexit ${status}\n")
  file(CHMOD "${KAVRI_OTOOL}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  kavri_libcrypto_default_name("${brew}/opt/openssl@3/lib/libcrypto.dylib" name)
  file(READ "${brew}/asked" asked)
  if(NOT name STREQUAL expected)
    fail("default with otool's status ${status}: \"${name}\", not \"${expected}\"")
  endif()
  if(NOT asked STREQUAL "-D ${keg_lib}/libcrypto.3.dylib\n")
    fail("otool was asked \"${asked}\", not about the file the links lead to")
  endif()
endforeach()
unset(APPLE)
file(REMOVE_RECURSE "${scratch}")

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} libcrypto name case(s) failed")
endif()
