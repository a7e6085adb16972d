# The name that the helper opens libcrypto by: its default, and the check of
# where a name leads.
#
# macOS stops a process that loads the system's own libcrypto (an unversioned
# /usr/lib/libcrypto*.dylib, kept for Apple's use only). On Apple a name that
# is a path under /usr/lib/, or a bare file name (which dyld's fallback search
# looks for in /usr/lib), would lead there; so would an unversioned file name
# (libcrypto.dylib) whose file is missing at run time, since the fallback
# search then looks for that file name in /usr/lib. A path inside Homebrew's
# Cellar names one version of a formula, a folder that the next
# `brew upgrade` and clean-up delete.
#
# dyld resolves a name that is neither absolute nor starts with @rpath/,
# @executable_path/ or @loader_path/ against the working directory of
# whatever starts the helper.
#
# The decisions are functions of their arguments and of the Homebrew links
# they name, so that they are tested on any system
# (tests/cmake_libcrypto_name_test.cmake, in a Homebrew tree of its own);
# only kavri_libcrypto_default_name asks otool, on Apple, for the library's
# install name.

include("${CMAKE_CURRENT_LIST_DIR}/SharedLibraryName.cmake")

# The way out that every refusal offers.
set(kavri_libcrypto_name_examples
    "for example -DKAVRI_LIBCRYPTO_NAME=@rpath/libcrypto.3.dylib (inside an app bundle) "
    "or -DKAVRI_LIBCRYPTO_NAME=/opt/homebrew/opt/openssl@3/lib/libcrypto.3.dylib")
string(JOIN "" kavri_libcrypto_name_examples ${kavri_libcrypto_name_examples})

# Sets `out_var` to the path that Homebrew keeps for `path` across upgrades
# when `path` lies inside a keg of a Cellar, else to `path` itself. Homebrew
# installs a formula into <prefix>/Cellar/<formula>/<version>/ and keeps the
# link <prefix>/opt/<formula> pointing at the version installed, so
# <prefix>/Cellar/<formula>/<version>/lib/X is <prefix>/opt/<formula>/lib/X
# when that link exists and leads to that very keg; a folder merely named
# Cellar, or a version the link does not lead to, keeps its path.
function(kavri_homebrew_opt_path path out_var)
  set(stable "${path}")
  if(path MATCHES "^(.*)/Cellar/([^/]+)/([^/]+)/(.+)$")
    set(opt "${CMAKE_MATCH_1}/opt/${CMAKE_MATCH_2}")
    set(keg "${CMAKE_MATCH_1}/Cellar/${CMAKE_MATCH_2}/${CMAKE_MATCH_3}")
    set(inside "${CMAKE_MATCH_4}")
    if(IS_DIRECTORY "${opt}" AND IS_DIRECTORY "${keg}")
      file(REAL_PATH "${opt}" opt_leads_to)
      file(REAL_PATH "${keg}" keg_is)
      if(opt_leads_to STREQUAL keg_is)
        set(stable "${opt}/${inside}")
      endif()
    endif()
  endif()
  set(${out_var} "${stable}" PARENT_SCOPE)
endfunction()

# Sets `out_var` to the install name in the output of `otool -D <library>`,
# or to "" when it holds none. otool writes a line naming the file (for each
# architecture of a universal file), ended by a colon, and below it the
# install name; a file that is no library has the first line alone.
function(kavri_install_name_from_otool output out_var)
  set(name "")
  string(REPLACE "\n" ";" lines "${output}")
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    if(NOT line STREQUAL "" AND NOT line MATCHES ":$")
      set(name "${line}")
      break()
    endif()
  endforeach()
  set(${out_var} "${name}" PARENT_SCOPE)
endfunction()

# Sets `out_var` to the name the helper opens libcrypto by on Apple, from
# `real_path` (the library found, every link resolved) and `install_name`
# (what a linker would record for it; "" when it could not be read). The
# install name is taken when it is absolute or starts with @rpath/,
# @executable_path/ or @loader_path/ (a bare file name would be searched for,
# a relative one looked for from the working directory); else the real path.
# Either is moved out of a Cellar where Homebrew's link leads to its keg.
function(kavri_choose_libcrypto_name real_path install_name out_var)
  set(name "${real_path}")
  if(install_name MATCHES "^(/|@rpath/|@executable_path/|@loader_path/)")
    set(name "${install_name}")
  endif()
  kavri_homebrew_opt_path("${name}" name)
  set(${out_var} "${name}" PARENT_SCOPE)
endfunction()

# Sets `out_var` to the reason `name` cannot be used on the platform (Apple
# when `apple` is true, with `run_paths` the helper's run-paths), or to "" when
# it can.
function(kavri_libcrypto_name_problem name apple run_paths out_var)
  set(problem "")
  if(apple)
    set(resolved "${name}")
    if(IS_ABSOLUTE "${name}" AND EXISTS "${name}")
      get_filename_component(resolved "${name}" REALPATH)
    endif()
    kavri_homebrew_opt_path("${name}" stable)
    if(NOT name MATCHES "/" OR name MATCHES "^/usr/lib/" OR resolved MATCHES "^/usr/lib/")
      string(CONCAT problem
             "KAVRI_LIBCRYPTO_NAME is \"${name}\", which macOS resolves to its own libcrypto under /usr/lib/, "
             "and macOS stops any process that loads that library: name a libcrypto the application ships or one "
             "from Homebrew, ${kavri_libcrypto_name_examples}")
    elseif(NOT name MATCHES "^(/|@rpath/|@executable_path/|@loader_path/)")
      string(CONCAT problem
             "KAVRI_LIBCRYPTO_NAME is \"${name}\", which is neither an absolute path nor a name starting with "
             "@rpath/, @executable_path/ or @loader_path/, so dyld would look for it from the working directory of "
             "whatever starts the helper: name it by one of those, ${kavri_libcrypto_name_examples}")
    elseif(name MATCHES "/libcrypto\\.dylib$")
      string(CONCAT problem
             "KAVRI_LIBCRYPTO_NAME is \"${name}\", an unversioned file name, and when that file is missing at run "
             "time dyld's fallback search looks for libcrypto.dylib in /usr/lib/, where macOS stops any process "
             "that loads it: name the versioned file (libcrypto.3.dylib), ${kavri_libcrypto_name_examples}")
    elseif(NOT stable STREQUAL name)
      string(CONCAT problem
             "KAVRI_LIBCRYPTO_NAME is \"${name}\", a path inside Homebrew's Cellar, which the next brew upgrade "
             "and clean-up delete: name the path Homebrew keeps across upgrades, -DKAVRI_LIBCRYPTO_NAME=${stable}")
    elseif(name MATCHES "^@rpath/" AND run_paths STREQUAL "")
      string(CONCAT problem
             "KAVRI_LIBCRYPTO_NAME is \"${name}\", but the helper has no run-path (KAVRI_RPATH is empty), so dyld "
             "has no folder to look for it in: give it the app bundle's Frameworks folder, "
             "-DKAVRI_RPATH=@executable_path/../Frameworks")
    endif()
  endif()
  set(${out_var} "${problem}" PARENT_SCOPE)
endfunction()

# Sets `out_var` to the name the helper opens `library` (the libcrypto CMake
# found) by. On Apple its install name, read by otool, else the path it
# resolves to, out of a Cellar either way; elsewhere its soname
# (SharedLibraryName.cmake).
function(kavri_libcrypto_default_name library out_var)
  if(NOT APPLE)
    kavri_soname("${library}" name)
    set(${out_var} "${name}" PARENT_SCOPE)
    return()
  endif()
  get_filename_component(real "${library}" REALPATH)
  set(install_name "")
  find_program(KAVRI_OTOOL otool DOC "Reads the install name of the libcrypto found (Apple)")
  if(KAVRI_OTOOL)
    execute_process(COMMAND "${KAVRI_OTOOL}" -D "${real}" OUTPUT_VARIABLE output ERROR_QUIET RESULT_VARIABLE result)
    if(result EQUAL 0)
      kavri_install_name_from_otool("${output}" install_name)
    endif()
  endif()
  kavri_choose_libcrypto_name("${real}" "${install_name}" name)
  set(${out_var} "${name}" PARENT_SCOPE)
endfunction()
