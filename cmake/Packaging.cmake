# Debian package of the installed programs: `cmake --install` puts ruvexlauncher and ruvexprobe
# into bin/, their manual pages into share/man/man1 and the package's copyright and changelog
# into share/doc/ruvexlauncher; `cpack` (run in the build directory) wraps the same install tree
# into a .deb.

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "ruvexlauncher")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "ruvexlauncher project")
set(CPACK_PACKAGE_CONTACT "ruvexlauncher maintainers <maintainers@ruvexlauncher.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Starts and supervises a browser on an X11 display for a remote automation driver")
# Lines of at most 80 characters: dpkg shows them as they are.
set(CPACK_PACKAGE_DESCRIPTION
    "ruvexlauncher connects to a browser-automation driver over TCP, answers its
handshake and serves its requests: it starts the browser under ptrace, stops
it, reports its status with a crash log when it faults, and takes screenshots
of the X11 screen identified by MD5.
ruvexprobe is a small driver for trying the launcher by hand.")
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "chromium | firefox-esr, xvfb, tini")
# The programs go into the package without their debug information.
set(CPACK_STRIP_FILES ON)
# Depends is computed from the linked shared libraries by dpkg-shlibdeps (package dpkg-dev).
# Without it CPack would make a package that depends on nothing, so cpack stops instead
# (package/cpack_checks.cmake).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_SOURCE_DIR}/package/cpack_checks.cmake")

# The package's documents, made from package/: the copyright file in the machine-readable
# format, and the changelog, a native package's, compressed as lintian wants it (gzip -9n: best
# compression, no name or time stamp).
set(RUVEX_PACKAGE_DOC_DIR "${PROJECT_BINARY_DIR}/package")
configure_file("${PROJECT_SOURCE_DIR}/package/copyright.in" "${RUVEX_PACKAGE_DOC_DIR}/copyright"
               @ONLY)
# The changelog's latest entry names the version that the package gets.
file(STRINGS "${PROJECT_SOURCE_DIR}/package/changelog" RUVEX_CHANGELOG_TOP LIMIT_COUNT 1)
if(NOT RUVEX_CHANGELOG_TOP MATCHES "^${CPACK_PACKAGE_NAME} \\(([^)]+)\\) ")
  message(FATAL_ERROR "package/changelog does not start with a \"${CPACK_PACKAGE_NAME} (VERSION)\" line")
elseif(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "package/changelog's latest entry is version ${CMAKE_MATCH_1}, the project "
                      "is ${PROJECT_VERSION}: add an entry for ${PROJECT_VERSION}")
endif()
find_program(RUVEX_GZIP gzip REQUIRED)
add_custom_command(
  OUTPUT "${RUVEX_PACKAGE_DOC_DIR}/changelog.gz"
  COMMAND ${CMAKE_COMMAND} -E copy "${PROJECT_SOURCE_DIR}/package/changelog"
          "${RUVEX_PACKAGE_DOC_DIR}/changelog"
  COMMAND ${RUVEX_GZIP} -9nf "${RUVEX_PACKAGE_DOC_DIR}/changelog"
  DEPENDS "${PROJECT_SOURCE_DIR}/package/changelog"
  COMMENT "Compressing the package changelog"
  VERBATIM)
add_custom_target(ruvex_package_docs ALL DEPENDS "${RUVEX_PACKAGE_DOC_DIR}/changelog.gz")
install(FILES "${RUVEX_PACKAGE_DOC_DIR}/copyright" "${RUVEX_PACKAGE_DOC_DIR}/changelog.gz"
        DESTINATION share/doc/${CPACK_PACKAGE_NAME})
# lintian's note that ruvexprobe uses no checked function, which holds for a program built with
# _FORTIFY_SOURCE whose calls need no check (package/lintian-overrides says why).
install(FILES "${PROJECT_SOURCE_DIR}/package/lintian-overrides"
        DESTINATION share/lintian/overrides RENAME ${CPACK_PACKAGE_NAME})

# Everything the package holds that is built: `cmake --build B --target ruvex_package_contents`
# is enough for cpack, without the tests.
add_custom_target(ruvex_package_contents)
add_dependencies(ruvex_package_contents ruvexlauncher ruvexprobe ruvex_man_pages ruvex_package_docs)

include(CPack)
