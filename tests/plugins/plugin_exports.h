#pragma once
// Loading a built database plug-in the way the server does (dlopen from the
// program's directory, the 13 exports bound by name), a recorder for its log
// lines, and collectors for open results and bulk rows.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "plugins/common/kl3dbplugin.h"
#include "server/database/plugin_database.h"
#include "plugins/row_source.h"
#include "support/command_output.h"

namespace plugintest {

struct PluginExports {
  decltype(&kl3dbplugin_init) init = nullptr;
  decltype(&kl3dbplugin_shutdown) shutdown = nullptr;
  decltype(&kl3dbplugin_connect) connect = nullptr;
  decltype(&kl3dbplugin_disconnect) disconnect = nullptr;
  decltype(&kl3dbplugin_exec) exec = nullptr;
  decltype(&kl3dbplugin_open) open = nullptr;
  decltype(&kl3dbplugin_bulk_insert) bulkInsert = nullptr;
  decltype(&kl3dbplugin_tableexists) tableExists = nullptr;
  decltype(&kl3dbplugin_version) version = nullptr;
  decltype(&kl3dbplugin_name) name = nullptr;
  decltype(&kl3dbplugin_shortname) shortName = nullptr;
  decltype(&kl3dbplugin_apiversion) apiVersion = nullptr;
  decltype(&kl3dbplugin_getlasterror) lastError = nullptr;

  // The library "<plugin>.so" next to the test binary, loaded once.
  static const PluginExports& get(const std::string& plugin) {
    static std::map<std::string, PluginExports> loaded;
    auto found = loaded.find(plugin);
    if (found != loaded.end()) return found->second;
    void* library = dlopen((programDirectory() + plugin + ".so").c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(library, nullptr) << dlerror();
    PluginExports e;
    const auto bind = [&](auto& target, const char* name) {
      if (library == nullptr) return;
      target = reinterpret_cast<std::remove_reference_t<decltype(target)>>(dlsym(library, name));
      EXPECT_NE(target, nullptr) << name;
    };
    bind(e.init, "kl3dbplugin_init");
    bind(e.shutdown, "kl3dbplugin_shutdown");
    bind(e.connect, "kl3dbplugin_connect");
    bind(e.disconnect, "kl3dbplugin_disconnect");
    bind(e.exec, "kl3dbplugin_exec");
    bind(e.open, "kl3dbplugin_open");
    bind(e.bulkInsert, "kl3dbplugin_bulk_insert");
    bind(e.tableExists, "kl3dbplugin_tableexists");
    bind(e.version, "kl3dbplugin_version");
    bind(e.name, "kl3dbplugin_name");
    bind(e.shortName, "kl3dbplugin_shortname");
    bind(e.apiVersion, "kl3dbplugin_apiversion");
    bind(e.lastError, "kl3dbplugin_getlasterror");
    return loaded.emplace(plugin, e).first->second;
  }
};

// Every line the plug-in logged, with its level.
inline std::vector<std::pair<std::string, int32_t>> g_pluginLog;
inline void recordPluginLog(const char* text, int32_t level) { g_pluginLog.emplace_back(text, level); }

inline size_t countLogLines(const std::string& prefix, int32_t level) {
  size_t n = 0;
  for (const auto& [text, lineLevel] : g_pluginLog)
    if (lineLevel == level && text.compare(0, prefix.size(), prefix) == 0) ++n;
  return n;
}

// Collected result of an open. One Rows may collect several opens: columns
// and rows of each are appended.
struct Rows {
  bool columnsCalled = false;
  std::vector<std::string> columns;
  size_t resultColumns = 0;  // of the open in progress: the length of each row
  std::vector<std::vector<bool>> nulls;
  std::vector<std::vector<std::string>> values;

  static void onColumns(uint32_t count, const char* const* names, void* context) {
    auto* self = static_cast<Rows*>(context);
    self->columnsCalled = true;
    self->resultColumns = count;
    for (uint32_t i = 0; i < count; ++i) self->columns.emplace_back(names[i]);
  }
  static void onRow(const char* const* values, const uint64_t* lengths, void* context) {
    auto* self = static_cast<Rows*>(context);
    std::vector<std::string> row;
    std::vector<bool> nulls;
    for (size_t i = 0; i < self->resultColumns; ++i) {
      nulls.push_back(values[i] == nullptr);
      row.emplace_back(values[i] != nullptr ? std::string(values[i], lengths[i]) : std::string());
    }
    self->nulls.push_back(nulls);
    self->values.push_back(row);
  }
};

// Row source handing out rows of already quoted values.
struct Source {
  std::vector<std::vector<std::string>> rows;
  size_t next = 0;
  size_t calls = 0;
  static int32_t pull(uint8_t quote, const char** values, int32_t* lengths, void* context) {
    auto* self = static_cast<Source*>(context);
    EXPECT_EQ(quote, 1);
    ++self->calls;
    return handOutRow(self->rows, self->next, values, lengths);
  }
};

// The dynamic symbols a built plug-in defines, sorted, as nm lists them.
inline std::vector<std::string> definedExports(const std::string& plugin) {
  const std::string command = "nm -D --defined-only " + programDirectory() + plugin + ".so 2>&1";
  std::vector<std::string> names;
  int status = -1;
  std::istringstream lines(commandOutput(command, &status));
  EXPECT_EQ(status, 0) << command;
  for (std::string text; std::getline(lines, text);) {
    while (!text.empty() && text.back() == '\r') text.pop_back();
    names.push_back(text.substr(text.rfind(' ') + 1));
  }
  std::sort(names.begin(), names.end());
  return names;
}

inline const std::vector<std::string> kPluginExportNames = {
    "kl3dbplugin_apiversion", "kl3dbplugin_bulk_insert",  "kl3dbplugin_connect",  "kl3dbplugin_disconnect",
    "kl3dbplugin_exec",       "kl3dbplugin_getlasterror", "kl3dbplugin_init",     "kl3dbplugin_name",
    "kl3dbplugin_open",       "kl3dbplugin_shortname",    "kl3dbplugin_shutdown", "kl3dbplugin_tableexists",
    "kl3dbplugin_version"};

}  // namespace plugintest
