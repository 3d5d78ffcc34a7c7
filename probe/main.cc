// ruvexprobe: the driver's end of the launcher link, for trying a launcher by hand or from a
// script. Prints "Listening on port N" first, so that the launcher can be started with N.

#include <iostream>
#include <string>

#include "probe/probe.h"
#include "probe/probe_options.h"

int main(int argc, char** argv) {
  ProbeOptions options;
  std::string error;
  if (!ParseProbeCommandLine(argc, argv, &options, &error)) {
    std::cerr << "ruvexprobe: " << error << "\n";
    PrintProbeUsage(std::cerr);
    return 2;
  }
  if (options.help) {
    PrintProbeUsage(std::cout);
    return 0;
  }
  Probe probe(options);
  if (!probe.listen(&error)) {
    std::cerr << "ruvexprobe: " << error << std::endl;
    return Probe::kFailed;
  }
  std::cout << "Listening on port " << probe.port() << std::endl;
  return probe.run(std::cout, std::cerr);
}
