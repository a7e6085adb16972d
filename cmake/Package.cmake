# A Debian package of the helper: `cpack -G DEB` in a build directory; for
# Windows, `cpack -G ZIP` gives kavri-secure-helper-VERSION-win64.zip.
#
# libsecret, the cipher's library (libgcrypt or libcrypto) and GTK are opened
# at run time rather than linked, so the packages that hold them are named
# here: the ones that hold the libraries found on this machine. GTK is only
# recommended: without it every action but "approve" works, and "approve"
# answers that GTK could not be loaded. So is a Secret Service provider, which
# a desktop brings and a minimal system may lack.

# Sets `out_var` to the Debian package that holds `file`, or leaves it unset.
function(kavri_debian_package_of file out_var)
  find_program(DPKG_QUERY dpkg-query)
  if(NOT DPKG_QUERY OR NOT EXISTS "${file}")
    return()
  endif()
  get_filename_component(real "${file}" REALPATH)
  execute_process(COMMAND ${DPKG_QUERY} -S "${real}" OUTPUT_VARIABLE owner ERROR_QUIET RESULT_VARIABLE result)
  if(result EQUAL 0 AND owner MATCHES "^([^:,]+)")
    set(${out_var} "${CMAKE_MATCH_1}" PARENT_SCOPE)
  endif()
endfunction()

set(CPACK_PACKAGE_NAME "kavri-secure-helper")
set(CPACK_PACKAGE_VENDOR "Kavri")
set(CPACK_PACKAGE_CONTACT "Kavri developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Keeps the Kavri desktop application's state sealed under a key in the credential store")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_GENERATOR "DEB")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

if(WIN32)
  # A folder named after the package, with the program and the README in it.
  set(CPACK_GENERATOR "ZIP")
  set(CPACK_PACKAGING_INSTALL_PREFIX "")
elseif(NOT APPLE)
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND)
    pkg_get_variable(libsecret_libdir libsecret-1 libdir)
    pkg_get_variable(gtk_libdir gtk+-3.0 libdir)
  endif()
  kavri_debian_package_of("${libsecret_libdir}/libsecret-1.so.0" libsecret_package)
  # The approval dialog on Linux.
  set(gtk_package "libgtk-3-0")
  kavri_debian_package_of("${gtk_libdir}/libgtk-3.so.0" gtk_package)
  # libsecret is only the client: without a Secret Service on the session bus
  # every keyed action fails ("Cannot autolaunch D-Bus ..."). Any one of the
  # providers serves.
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "${gtk_package}, gnome-keyring | libkf5wallet-bin | keepassxc")
  if(KAVRI_CIPHER STREQUAL "libgcrypt")
    kavri_debian_package_of("${LIBGCRYPT_LIBRARY}" cipher_package)
  else()
    find_package(OpenSSL QUIET COMPONENTS Crypto)
    kavri_debian_package_of("${OPENSSL_CRYPTO_LIBRARY}" cipher_package)
  endif()
  set(opened_packages ${libsecret_package} ${cipher_package})
  list(JOIN opened_packages ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
endif()

include(CPack)
