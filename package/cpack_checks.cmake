# Read by cpack before it makes a package (CPACK_PROJECT_CONFIG_FILE). The .deb's Depends come
# from dpkg-shlibdeps; CPack leaves them out without a word when the tool is missing, and such a
# package installs on a machine that lacks the libraries the programs need.
if(CPACK_GENERATOR STREQUAL "DEB")
  find_program(RUVEX_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(NOT RUVEX_DPKG_SHLIBDEPS)
    message(FATAL_ERROR "dpkg-shlibdeps is missing: install the Debian package dpkg-dev, which "
                        "computes the package's Depends")
  endif()
endif()
