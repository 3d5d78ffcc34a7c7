#ifndef TESTING_REGEX_H_
#define TESTING_REGEX_H_

// <regex> for the tests that read the output of other tools. GCC 12 takes members of <regex>'s
// states for uninitialised when it inlines them in a sanitizer build (-Wmaybe-uninitialized, a
// known false report of the library's own code), which -Werror would turn into a failed build.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>  // IWYU pragma: export
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#endif  // TESTING_REGEX_H_
