#include "plugins/common/ini_file.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>

namespace kl3plugin {
namespace {

std::string lowered(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::string trimmed(const std::string& text) {
  const char* blanks = " \t\r\n";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

std::optional<IniFile> IniFile::load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  IniFile file;
  std::string section;
  std::string line;
  while (std::getline(in, line)) {
    line = trimmed(line);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line.front() == '[') {
      const size_t close = line.find(']');
      if (close != std::string::npos) section = lowered(trimmed(line.substr(1, close - 1)));
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string value = trimmed(line.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    file.m_values[section + ":" + lowered(trimmed(line.substr(0, eq)))] = value;
  }
  return file;
}

const std::string* IniFile::find(const std::string& key) const {
  const auto it = m_values.find(lowered(key));
  return it == m_values.end() ? nullptr : &it->second;
}

std::string IniFile::getString(const std::string& key, const std::string& fallback) const {
  const std::string* value = find(key);
  return value ? *value : fallback;
}

int64_t IniFile::getInt(const std::string& key, int64_t fallback) const {
  const std::string* value = find(key);
  if (value == nullptr || value->empty()) return fallback;
  errno = 0;
  char* end = nullptr;
  const long long parsed = std::strtoll(value->c_str(), &end, 0);
  if (errno != 0 || end == value->c_str() || *end != '\0') return fallback;
  return parsed;
}

bool IniFile::getBool(const std::string& key, bool fallback) const {
  const std::string* value = find(key);
  if (value == nullptr || value->empty()) return fallback;
  switch ((*value)[0]) {
    case 'y': case 'Y': case 't': case 'T': case '1': return true;
    case 'n': case 'N': case 'f': case 'F': case '0': return false;
    default: return fallback;
  }
}

}  // namespace kl3plugin
