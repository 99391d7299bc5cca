#pragma once
// The command line of kldnsserver: no argument, a port, or --update.

#include <cstdint>
#include <string>

namespace kldns {

struct CommandLine {
  enum class Action { serve, update, usage };
  Action action = Action::usage;
  std::uint16_t port = 0;
};

CommandLine parseCommandLine(int argc, const char* const* argv);

// The one line (without its line end) printed for a bad command line.
std::string usageText(const char* program);

}  // namespace kldns
