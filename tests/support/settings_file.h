#pragma once
// The settings files tests hand to the programs and plug-ins under test: one
// writer (the owner alone may read the file, since many hold a password) and
// the texts more than one test writes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

// Writes `text` to `path` (its folders made), mode 0600.
inline void writeSettingsFile(const std::filesystem::path& path, const std::string& text) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0) << path;
  const ssize_t written = ::write(fd, text.data(), text.size());
  ::close(fd);
  ASSERT_EQ(written, static_cast<ssize_t>(text.size())) << path;
}

// The SQLite plug-in's settings: the database file it keeps.
inline std::string sqlitePluginSettings(const std::filesystem::path& databaseFile) {
  return "[config]\ndatabase = " + databaseFile.string() + "\n";
}

// Readable settings of the external HTTP file service (the server then opens
// no file-transfer port of its own).
inline std::string httpFileServiceSettings() {
  return "[settings]\n"
         "api url = https://files.example.test/api\n"
         "token duration seconds = 3600\n"
         "key name = key-1\n"
         "key value = c2VjcmV0LWtleQ==\n"
         "[default]\n"
         "max file size = 1048576\n";
}
