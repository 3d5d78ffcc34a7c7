# Helpers shared by every folder: one library per folder, tests beside the code.

set(RUVEX_WARNINGS
    -Wall -Wextra -Wnon-virtual-dtor -Wformat-security -Wvla -Wno-missing-field-initializers)
if(RUVEX_WERROR)
  list(APPEND RUVEX_WARNINGS -Werror)
endif()

# Debian's hardening flags for every build type, as dpkg-buildflags gives them with
# DEB_BUILD_MAINT_OPTIONS=hardening=+all: position-independent executables, the strong stack
# protector, format-security, _FORTIFY_SOURCE=2 where the code is optimised (glibc's checked
# forms need the optimiser), and read-only relocations bound at start (-z relro -z now). The
# sanitizer and fuzz builds leave out _FORTIFY_SOURCE: the sanitizers intercept the same calls,
# and the checked forms would hide them from the sanitizers.
# -fPIE and -pie, not CMAKE_POSITION_INDEPENDENT_CODE: that would build the static libraries with
# -fPIC, whose calls may be interposed and so are neither inlined nor bound locally, though the
# libraries only ever go into executables.
add_compile_options(-fPIE -fstack-protector-strong -Wformat -Werror=format-security -Wdate-time)
if(RUVEX_SANITIZE STREQUAL "" AND NOT RUVEX_FUZZ)
  add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>")
endif()
add_link_options(-pie -Wl,-z,relro -Wl,-z,now)

# ruvex_library(NAME SRCS a.cc b.cc DEPS lib1 lib2)
function(ruvex_library name)
  cmake_parse_arguments(ARG "" "" "SRCS;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SRCS})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${RUVEX_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# ruvex_executable(NAME SRCS main.cc DEPS lib1)
function(ruvex_executable name)
  cmake_parse_arguments(ARG "" "" "SRCS;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SRCS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${RUVEX_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()

# ruvex_test(NAME SRCS foo_test.cc DEPS lib LABELS unit [ENV K=V ...] [TIMEOUT s])
# Each test file becomes one GoogleTest binary registered as one CTest test.
function(ruvex_test name)
  if(NOT RUVEX_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SRCS;DEPS;LABELS;ENV" ${ARGN})
  add_executable(${name} ${ARG_SRCS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${RUVEX_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main
                        Threads::Threads)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT})
  if(ARG_ENV)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${ARG_ENV}")
  endif()
endfunction()
