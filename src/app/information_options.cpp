/*
 * Answers arguments that only ask for information by comparing the raw arguments with fixed
 * spellings, so no name=value parsing is needed first. The parameter list in the usage is
 * generated from the start parameter prototype, so it follows that table without a change here. A
 * returned value tells the caller to end with it, while an empty one lets the start go on.
 */
#include "app/information_options.h"

#include <string_view>

#include "common/variables/start_parameters.h"
#include "common/variables/variables.h"
#include "server/host/version.h"

namespace {

bool given(int argc, char** argv, std::initializer_list<std::string_view> names) {
  // Starts at 1 because argv[0] is the program's name. The whole argument must match: version=1
  // counts, version=10 does not.
  for (int i = 1; i < argc; ++i)
    for (std::string_view name : names)
      if (argv[i] == name) return true;
  return false;
}

void writeUsage(std::ostream& out) {
  out << "Usage: kl3server [name=value ...]\n"
         "       kl3server --help | --version\n"
         "\n"
         "Starts the server in the current directory with the start parameters given as\n"
         "name=value arguments (values use the ServerQuery escapes: \\s for a blank, \\p for |).\n"
         "inifile=FILE also reads name=value lines from FILE; the command line wins over it.\n"
         "Keep secrets such as serveradmin_password in that file (mode 0600) rather than on\n"
         "the command line, which every user of the machine can read.\n"
         "createinifile=1 writes what this start runs with to the inifile (mode 0600).\n"
         "The server runs in the foreground; daemon=1 is refused (let a service manager\n"
         "such as systemd run it in the background). version=1 or version alone prints\n"
         "the version as --version does.\n"
         "Signals: SIGINT and SIGTERM stop it; SIGHUP reopens the log files and reloads\n"
         "the HTTPS certificate and key; SIGUSR1 and SIGUSR2 are ignored.\n"
         "\n"
         "Start parameters and their defaults:\n";
  const VariablesPrototype& prototype = startParameterPrototype();
  // Built from the prototype alone, without argv, so the listing does not depend on what else this
  // command line sets.
  const Variables defaults(prototype);
  for (uint64_t index = 0; index < prototype.size(); ++index) {
    const std::string_view name = prototype.getName(index);
    if (name.empty()) continue;  // an index the table leaves free
    out << "  " << name << "=" << defaults.getVariableAsString(index) << "\n";
  }
}

}  // namespace

std::optional<int> runInformationOption(int argc, char** argv, std::ostream& out) {
  if (given(argc, argv, {"--help", "-h"})) {
    writeUsage(out);
  } else if (given(argc, argv, {"--version", "version", "version=1"})) {
    out << getServerVersionLine() << "\n";
  } else {
    return std::nullopt;
  }
  // Neither branch flushes, so the text is pushed out before the caller gets the exit code.
  out.flush();
  return 0;
}
