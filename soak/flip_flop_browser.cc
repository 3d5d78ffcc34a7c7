/*
 * Builds a shell script whose behaviour alternates through a counter file kept beside it.
 */
#include "soak/flip_flop_browser.h"

#include <sys/stat.h>

#include "testing/subprocess.h"

bool WriteFlipFlopBrowser(const std::string& path, const std::string& helper) {
  const std::string script =
      "#!/bin/sh\n"
      "n=0\n"
      "read n < \"$0.count\"\n"
      "n=$((n + 1))\n"
      "echo \"$n\" > \"$0.count\"\n"
      "if [ $((n % 2)) -eq 1 ]; then exec '" +
      helper + "' segv; fi\n" + "exec '" + helper + "' sleep\n";
  // Seeding 0 makes the first start compute 1, which is odd, so it takes the segv branch.
  return WriteFileText(path, script) && WriteFileText(path + ".count", "0\n") &&
         ::chmod(path.c_str(), 0755) == 0;
}
