/*
 * Maps the arguments to serving, updating or usage; a result starts as usage, so a path that sets
 * no action rejects the command line.
 */
#include "kldns/command_line.h"

#include <string_view>

#include "kldns/lookup_server.h"
#include "kldns/port_text.h"

namespace kldns {

CommandLine parseCommandLine(int argc, const char* const* argv) {
  CommandLine line;
  if (argc <= 1) {
    line.action = CommandLine::Action::serve;
    line.port = kDefaultPort;
    return line;
  }
  if (argc > 2) return line;
  const std::string_view argument = argv[1];
  if (argument == "--update") {
    line.action = CommandLine::Action::update;
    return line;
  }
  // Port 0 would mean "any port": useless for a service clients must find.
  const auto port = parsePortText(argument);
  // Text that is no port and port 0 both leave usage in place.
  if (port && *port != 0) {
    line.action = CommandLine::Action::serve;
    line.port = *port;
  }
  return line;
}

std::string usageText(const char* program) {
  // The program name may be null when argc is 0.
  const std::string name = program != nullptr ? program : "kldnsserver";
  return "Usage: \"" + name + " [port]\" or \"" + name + " --update\"";
}

}  // namespace kldns
