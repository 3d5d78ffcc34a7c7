# Debian package of the installed programs: `cmake --install` puts ruvexlauncher and ruvexprobe
# into bin/, and `cpack` (run in the build directory) wraps the same install tree into a .deb.

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "ruvexlauncher")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "ruvexlauncher project")
set(CPACK_PACKAGE_CONTACT "ruvexlauncher maintainers <maintainers@ruvexlauncher.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Starts and supervises a browser on an X11 display for a remote automation driver")
set(CPACK_PACKAGE_DESCRIPTION
    "ruvexlauncher connects to a browser-automation driver over TCP, answers its handshake and
serves its requests: it starts the browser under ptrace, stops it, reports its status with a
crash log when it faults, and takes screenshots of the X11 screen identified by MD5.
ruvexprobe is a small driver for trying the launcher by hand.")
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "chromium | firefox-esr, xvfb, tini")
# The programs go into the package without their debug information.
set(CPACK_STRIP_FILES ON)
# Depends is computed from the linked shared libraries by dpkg-shlibdeps (package dpkg-dev);
# without it, the same list for Debian 12 is given by hand.
find_program(RUVEX_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(RUVEX_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
      "libc6, libgcc-s1, libstdc++6, libprotobuf32, libpng16-16, libx11-6, libxext6, libssl3, libdw1, libelf1")
endif()

include(CPack)
