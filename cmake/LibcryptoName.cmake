# The name that the helper opens libcrypto by, checked for where it leads.
#
# macOS stops a process that loads the system's own libcrypto (an unversioned
# /usr/lib/libcrypto*.dylib, kept for Apple's use only). On Apple a name that
# is a path under /usr/lib/, or a bare file name (which dyld's fallback search
# looks for in /usr/lib), would lead there.

# Sets `out_var` to the reason `name` cannot be used on the platform (Apple
# when `apple` is true), or to "" when it can.
function(kavri_libcrypto_name_problem name apple out_var)
  set(problem "")
  if(apple)
    set(resolved "${name}")
    if(IS_ABSOLUTE "${name}" AND EXISTS "${name}")
      get_filename_component(resolved "${name}" REALPATH)
    endif()
    if(NOT name MATCHES "/" OR name MATCHES "^/usr/lib/" OR resolved MATCHES "^/usr/lib/")
      set(problem
          "KAVRI_LIBCRYPTO_NAME is \"${name}\", which macOS resolves to its own libcrypto under /usr/lib/; "
          "macOS stops any process that loads that library. Name a libcrypto the application ships or one "
          "from Homebrew, for example -DKAVRI_LIBCRYPTO_NAME=@rpath/libcrypto.3.dylib (inside an app bundle) "
          "or -DKAVRI_LIBCRYPTO_NAME=/opt/homebrew/opt/openssl@3/lib/libcrypto.3.dylib")
    endif()
  endif()
  set(${out_var} "${problem}" PARENT_SCOPE)
endfunction()
