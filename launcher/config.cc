#include "launcher/config.h"

// Placeholder until the command-line parser lands.
bool Config::parse(int, const char* const*) { return false; }
void Config::printUsage(const char*) {}
