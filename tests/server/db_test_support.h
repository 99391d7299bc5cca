#pragma once
// Helpers for database tests: a log sink that keeps lines from every thread
// (the database worker logs from its own), the plug-in choice, temp
// directories and script files.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "common/multipurposesingleton.h"
#include "support/stderr_sink.h"
#include "common/variables/start_parameters.h"
#include "log/log.h"

namespace dbtest {

struct LogLine {
  std::string text;
  LogLevel level;
  std::string channel;
};

// Keeps every line (the database worker logs from its own thread).
class LogCapture : public LogBase {
 public:
  LogCapture() { joinLog(); }
  ~LogCapture() override { leaveLog(); }
  void flush() override {}
  void closeServerLog(uint64_t) override {}
  void write(const std::string& text, LogLevel level, const std::string& channel, uint64_t, const std::string&,
             const std::string&) override {
    std::lock_guard lock(m_mutex);
    m_lines.push_back({text, level, channel});
  }
  std::vector<LogLine> lines() const {
    std::lock_guard lock(m_mutex);
    return m_lines;
  }
  // Texts of the lines that start with the prefix, in order.
  std::vector<std::string> textsStartingWith(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const LogLine& line : lines())
      if (line.text.compare(0, prefix.size(), prefix) == 0) out.push_back(line.text);
    return out;
  }
  size_t count(const std::string& text, LogLevel level) const {
    const auto all = lines();
    return static_cast<size_t>(
        std::count_if(all.begin(), all.end(), [&](const LogLine& l) { return l.text == text && l.level == level; }));
  }
  void clear() {
    std::lock_guard lock(m_mutex);
    m_lines.clear();
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<LogLine> m_lines;
};

// Names the plug-in the next PluginDatabase loads (start parameter dbplugin).
inline void useDatabasePlugin(const std::string& plugin) {
  MultiPurposeSingleton::instance().startParameters().setTextVariable(start_param::dbplugin, plugin);
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kl3db_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    m_path = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
  }
  const std::filesystem::path& path() const { return m_path; }
  std::string str() const { return m_path.string(); }

 private:
  std::filesystem::path m_path;
};

inline void writeFile(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

}  // namespace dbtest
