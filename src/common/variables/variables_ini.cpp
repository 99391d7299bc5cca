// The ini file of the start parameters: one name=value line per parameter.

#include <fstream>
#include <iostream>

#include "common/multipurposesingleton.h"
#include "common/variables/start_parameters.h"
#include "common/variables/variables.h"
#include "log/log.h"

namespace {
constexpr const char* kChannel = "Variables";

// A problem with the ini file is logged, and, since the file is read before
// the log files are open, also written to standard error and kept in
// `messages` (logged once the log is up), naming the file.
void reportIniProblem(const std::string& text, LogLevel level, const std::string& path,
                      std::list<std::string>* messages) {
  logMessage(text, level, kChannel, 0);
  std::string named = text;
  if (named.find(path) == std::string::npos) named += " (in " + path + ")";
  std::cerr << named << std::endl;
  if (messages != nullptr) messages->push_back(std::move(named));
}

void setFromIniValue(Variables& parameters, uint64_t index, const std::string& name, std::string_view value,
                     const std::string& path, std::list<std::string>* messages) {
  if (setStartParameterFromText(parameters, index, value) != 0) {
    std::string text = "loadFromFile() could not set ident ";
    text.append(name).append(" to ").append(value);
    reportIniProblem(text, LOG_WARNING, path, messages);
  }
}
}  // namespace

bool Variables::saveToFile(const std::string& path) {
  const Variables& parameters = MultiPurposeSingleton::instance().startParameters();
  std::ofstream file(path, std::ios::out | std::ios::trunc);
  if (!file.is_open()) {
    logMessage("saveToFile() unable to open file " + path, LOG_ERROR, kChannel, 0);
    return false;
  }
  for (uint64_t index : parameters.prototype().getIndicesWithFlags(0x1)) {
    file << parameters.prototype().getName(index) << '=' << parameters.getVariableAsString(index) << '\n';
  }
  file.close();
  // A full disk must not pass for a written file.
  if (file.fail()) {
    logMessage("saveToFile() unable to write file " + path, LOG_ERROR, kChannel, 0);
    return false;
  }
  return true;
}

// Each problem with the file (it cannot be opened, a line names no
// parameter or has a bad value) also goes to standard error, naming the file,
// and into `messages` when given.
bool Variables::loadFromFile(const std::string& path, const DeprecatedNameMap* deprecatedNames,
                             std::list<std::string>* messages) {
  Variables& parameters = MultiPurposeSingleton::instance().startParameters();
  std::ifstream file(path);
  if (!file.is_open()) {
    reportIniProblem("loadFromFile() unable to open file " + path, LOG_ERROR, path, messages);
    return false;
  }
  std::string line;
  while (std::getline(file, line)) {
    // A CR LF pair is one line end.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    while (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && (line.front() == ';' || line.front() == '#')) continue;

    const size_t equals = line.find('=');
    const std::string name = equals == std::string::npos ? line : line.substr(0, equals);
    const std::string_view value =
        equals == std::string::npos ? std::string_view(line) : std::string_view(line).substr(equals + 1);

    const int64_t index = parameters.prototype().findIndex(name);
    if (index >= 0) {
      setFromIniValue(parameters, static_cast<uint64_t>(index), name, value, path, messages);
      continue;
    }
    if (deprecatedNames != nullptr) {
      auto old = deprecatedNames->find(name);
      if (old != deprecatedNames->end()) {
        std::string warning = "Warning - name '" + name + "' from file " + path +
                              " is deprecated (but understood), please use the new name '";
        warning.append(parameters.prototype().getName(old->second)).append("' instead.");
        std::cerr << warning << std::endl;
        if (messages != nullptr) messages->push_back(warning);
        setFromIniValue(parameters, old->second, name, value, path, messages);
        continue;
      }
    }
    reportIniProblem("loadFromFile() found unregistered ident " + name, LOG_WARNING, path, messages);
  }
  return true;
}
