#pragma once
// The plug-in settings file: "[section]" headers and "key = value" lines;
// lines starting with ';' or '#' are comments. Keys are looked up as
// "section:key", without regard to ASCII case. A value in double quotes loses
// the quotes. Nothing of the file is kept but the values read.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace kl3plugin {

class IniFile {
 public:
  // Empty when the file can't be opened.
  static std::optional<IniFile> load(const std::string& path);

  std::string getString(const std::string& key, const std::string& fallback) const;
  // Decimal, "0x" hexadecimal or leading-zero octal; the fallback when missing
  // or unreadable.
  int64_t getInt(const std::string& key, int64_t fallback) const;
  // True for values beginning with y, Y, t, T or 1; false for n, N, f, F or 0.
  bool getBool(const std::string& key, bool fallback) const;

 private:
  const std::string* find(const std::string& key) const;
  std::map<std::string, std::string> m_values;
};

}  // namespace kl3plugin
