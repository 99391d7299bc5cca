#pragma once
// The plug-in settings file, read through iniparser: "[section]" headers and
// "key = value" lines; lines starting with ';' or '#' are comments. Keys are
// looked up as "section:key", without regard to case. A value in quotes
// loses them. Nothing of the file is kept after the IniFile goes.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

struct _dictionary_;  // NOLINT(bugprone-reserved-identifier): the ini parser library's own type

namespace kl3plugin {

class IniFile {
 public:
  // Empty when the file can't be opened or parsed.
  static std::optional<IniFile> load(const std::string& path);

  std::string getString(const std::string& key, const std::string& fallback) const;
  // As iniparser reads an integer: decimal, "0x" hexadecimal or leading-zero
  // octal, read as far as it goes; the fallback when missing.
  int64_t getInt(const std::string& key, int64_t fallback) const;
  // True for values beginning with y, Y, t, T or 1; false for n, N, f, F or 0;
  // the fallback otherwise.
  bool getBool(const std::string& key, bool fallback) const;

 private:
  struct Free {
    void operator()(_dictionary_* dictionary) const;
  };
  std::unique_ptr<_dictionary_, Free> m_dictionary;
};

}  // namespace kl3plugin
