#include "plugins/common/ini_file.h"

#include <iniparser.h>

#include <cerrno>
#include <cstdlib>

namespace kl3plugin {
namespace {

// iniparser reports parse problems on stderr unless told otherwise; a file
// it can't read simply isn't loaded, which the plug-in logs itself.
int quietIniErrors(const char*, ...) { return 0; }

}  // namespace

void IniFile::Free::operator()(_dictionary_* dictionary) const { iniparser_freedict(dictionary); }

std::optional<IniFile> IniFile::load(const std::string& path) {
  iniparser_set_error_callback(quietIniErrors);
  dictionary* loaded = iniparser_load(path.c_str());
  if (loaded == nullptr) return std::nullopt;
  IniFile file;
  file.m_dictionary.reset(loaded);
  return file;
}

std::string IniFile::getString(const std::string& key, const std::string& fallback) const {
  const char* value = iniparser_getstring(m_dictionary.get(), key.c_str(), nullptr);
  return value != nullptr ? value : fallback;
}

int64_t IniFile::getInt(const std::string& key, int64_t fallback) const {
  // The same reading as iniparser_getint, without its narrowing to int.
  const char* value = iniparser_getstring(m_dictionary.get(), key.c_str(), nullptr);
  if (value == nullptr) return fallback;
  return std::strtoll(value, nullptr, 0);
}

bool IniFile::getBool(const std::string& key, bool fallback) const {
  return iniparser_getboolean(m_dictionary.get(), key.c_str(), fallback ? 1 : 0) != 0;
}

}  // namespace kl3plugin
