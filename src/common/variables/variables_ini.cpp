// The ini file of the start parameters: one name=value line per parameter.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <system_error>

#include "common/multipurposesingleton.h"
#include "common/private_file.h"
#include "common/variables/ini_lines.h"
#include "common/variables/start_parameters.h"
#include "common/variables/variables.h"

namespace {

// An ini file of this server is a few kilobytes; anything far larger is not one.
constexpr size_t kMaxIniFileBytes = 1024 * 1024;

std::string quotedPath(const std::string& path) { return "\"" + path + "\""; }

std::string errorText(int error) { return std::generic_category().message(error); }

// Reads the whole file: its text, or nothing with `error` set (ENOENT when
// it is not there). Pipes are read too (inifile=/dev/stdin).
std::optional<std::string> readIniFile(const std::string& path, int& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return std::nullopt;
  }
  std::string content;
  struct stat st {};
  error = ::fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
  char buffer[8192];
  while (error == 0) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    if (n <= 0) break;
    content.append(buffer, static_cast<size_t>(n));
    if (content.size() > kMaxIniFileBytes) error = EFBIG;
  }
  ::close(fd);
  if (error != 0) return std::nullopt;
  return content;
}

// The file a rename must replace to replace `path`: the end of its chain of
// symbolic links (a link that leads nowhere names a file still to be made).
std::string replacedFile(const std::string& path) {
  std::error_code error;
  if (!std::filesystem::is_symlink(path, error)) return path;
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(path, error);
  return error ? path : resolved.string();
}

// A warning about one line: on standard error now (the log is not open
// yet), and in `messages`, which the start logs once it is.
void reportIniWarning(std::string text, std::list<std::string>* messages) {
  std::cerr << text << std::endl;
  if (messages != nullptr) messages->push_back(std::move(text));
}

// The parameter a line names, under its name or an old one; -1 for none.
int64_t parameterOfName(const VariablesPrototype& prototype, const std::string& name,
                        const DeprecatedNameMap* deprecatedNames, bool* deprecated = nullptr) {
  const int64_t index = prototype.findIndex(name);
  if (index >= 0 || deprecatedNames == nullptr) return index;
  auto old = deprecatedNames->find(name);
  if (old == deprecatedNames->end()) return -1;
  if (deprecated != nullptr) *deprecated = true;
  return static_cast<int64_t>(old->second);
}

// Parameters that act on the one start that is given them: the file never
// gets them from createinifile (clear_database=1 there would empty the
// database at every later start).
bool actsOnOneStart(uint64_t index) {
  return index == start_param::createinifile || index == start_param::inifile || index == start_param::clear_database;
}

}  // namespace

bool Variables::loadFromFile(const std::string& path, const DeprecatedNameMap* deprecatedNames,
                             std::list<std::string>* messages, std::string* failure) {
  Variables& parameters = MultiPurposeSingleton::instance().startParameters();
  int error = 0;
  const std::optional<std::string> content = readIniFile(path, error);
  if (!content) {
    if (failure != nullptr)
      *failure = "Unable to read ini file " + quotedPath(path) + " (start parameter inifile): " + errorText(error);
    return false;
  }
  for (const IniLine& line : splitIniLines(*content)) {
    if (!line.setting) continue;
    const std::string where = quotedPath(path) + " line " + std::to_string(line.number);
    bool deprecated = false;
    const int64_t index = parameterOfName(parameters.prototype(), line.name, deprecatedNames, &deprecated);
    if (index < 0) {
      reportIniWarning("Unknown parameter '" + line.name + "' in ini file " + where + ", ignoring", messages);
      continue;
    }
    if (deprecated) {
      std::string warning = "Warning - name '" + line.name + "' from file " + path +
                            " is deprecated (but understood), please use the new name '";
      warning.append(parameters.prototype().getName(static_cast<uint64_t>(index))).append("' instead.");
      reportIniWarning(std::move(warning), messages);
    }
    // A value the parameter refuses stops the start, as on the command line:
    // a typo must never leave a port on its default address.
    if (setStartParameterFromText(parameters, static_cast<uint64_t>(index), line.value) != 0) {
      if (failure != nullptr) *failure = "Error parsing parameter '" + line.name + "' in ini file " + where;
      return false;
    }
  }
  return true;
}

// The file becomes what this start runs with: each line of the old file
// stays where it was (comments, unknown names and parameters this start was
// not given as they stand; the last line of a parameter that was given
// takes its value), and every other parameter that was given or differs
// from its default follows, in index order.
bool Variables::saveToFile(const std::string& path, const DeprecatedNameMap* deprecatedNames, std::string* failure) {
  const Variables& parameters = MultiPurposeSingleton::instance().startParameters();
  const VariablesPrototype& prototype = parameters.prototype();
  auto fail = [&](const std::string& text) {
    if (failure != nullptr) *failure = text;
    return false;
  };

  // The file is replaced by a rename: a link is followed so that the file
  // it names is replaced, not the link, and anything but a regular file (a
  // device, a pipe, a folder) is left alone.
  const std::string target = replacedFile(path);
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return fail("Unable to write ini file " + quotedPath(path) +
                " (start parameter createinifile): it is not a regular file");
  int error = 0;
  std::optional<std::string> old = readIniFile(target, error);
  if (!old && error != ENOENT)
    return fail("Unable to read ini file " + quotedPath(path) +
                " to keep its lines (start parameter createinifile): " + errorText(error));
  const std::vector<IniLine> lines = old ? splitIniLines(*old) : std::vector<IniLine>{};

  std::map<uint64_t, size_t> lastLineOf;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].setting) continue;
    const int64_t index = parameterOfName(prototype, lines[i].name, deprecatedNames);
    if (index >= 0) lastLineOf[static_cast<uint64_t>(index)] = i;
  }

  std::string text;
  auto writeParameter = [&](uint64_t index) {
    const std::string value = parameters.getVariableAsString(index);
    if (!isIniWritableValue(value)) return false;
    text.append(prototype.getName(index)).append("=").append(value).append("\n");
    return true;
  };
  auto unwritable = [&](uint64_t index) {
    return fail("Unable to write ini file " + quotedPath(path) + " (start parameter createinifile): the value of '" +
                std::string(prototype.getName(index)) + "' holds a line end or begins or ends with a blank");
  };
  if (lines.empty()) text = "# kl3server start parameters (read with inifile=" + path + ")\n";
  for (size_t i = 0; i < lines.size(); ++i) {
    const int64_t index = lines[i].setting ? parameterOfName(prototype, lines[i].name, deprecatedNames) : -1;
    const bool given = index >= 0 && lastLineOf[static_cast<uint64_t>(index)] == i &&
                       !actsOnOneStart(static_cast<uint64_t>(index)) &&
                       parameters.isVariableChanged(static_cast<uint64_t>(index));
    if (!given) {
      text.append(lines[i].text).append("\n");
    } else if (!writeParameter(static_cast<uint64_t>(index))) {
      return unwritable(static_cast<uint64_t>(index));
    }
  }
  const Variables defaults(prototype);
  for (uint64_t index = 0; index < prototype.size(); ++index) {
    if (prototype.getName(index).empty() || actsOnOneStart(index) || lastLineOf.contains(index)) continue;
    if (!parameters.isVariableChanged(index) &&
        parameters.getVariableAsString(index) == defaults.getVariableAsString(index))
      continue;
    if (!writeParameter(index)) return unwritable(index);
  }

  if (const int written = replacePrivateFile(target, text); written != 0)
    return fail("Unable to write ini file " + quotedPath(path) +
                " (start parameter createinifile): " + errorText(written));
  return true;
}
