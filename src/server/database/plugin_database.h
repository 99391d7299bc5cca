#pragma once
// The database object that works through a plug-in library: loaded from the
// program's directory as "<dbplugin>.so", its 13 kl3dbplugin_ exports bound by
// name (and kl3dbplugin_sessionguard when it has it), API version 3 required. The library is never unloaded: it stays until
// the process ends.
//
// Threads: see CustomDatabase. Plug-in calls that must run alone (connect,
// disconnect, tableexists, version, shortname) run under m_poolMutex; each
// statement call holds one pooled connection index for its length.

#include <string>

#include "common/ids/result_code.h"
#include "plugins/common/kl3dbplugin.h"
#include "server/database/custom_database.h"

class PluginDatabase : public CustomDatabase {
 public:
  // Loads and initialises the plug-in named by the start parameter dbplugin.
  // A library that can't be loaded, a missing export or a wrong API version
  // is fatal; the init code of the plug-in comes back in error.
  PluginDatabase(const std::string& sqlPath, const std::string& sqlCreatePath, const std::string& pluginParameter,
                 ResultCode& error);
  // Runs what is still queued, then shuts the plug-in down.
  ~PluginDatabase() override;

  void queueAsync(const std::string& statement, uint64_t owner) override;
  void flushAsync(uint64_t owner) override;
  ResultCode db_exec(const std::string& sql, const std::string& returningColumn, int32_t& affectedRows,
                     uint64_t& insertId, bool logErrors) override;
  ResultCode db_open(const std::string& sql, DatabaseQueryResult& result, int32_t& affectedRows,
                     uint64_t& insertId) override;
  ResultCode db_bulk_insert(const std::string& statement, const std::string& repeatPart,
                            DatabaseQueryResult& rows) override;
  bool tableExists(const std::string& table) override;
  bool addConnection() override;
  // Stops and drains the worker first, so no queued statement meets a
  // closed connection, then closes every connection of the plug-in.
  bool disconnect() override;
  std::string pluginVersion() override;
  std::string pluginShortName() override;
  std::string lastErrorText(uint32_t connection) override;
  // False when the plug-in has no kl3dbplugin_sessionguard or refused it.
  bool setSessionGuard(const std::string& statement) override;

 private:
  void loadLibrary();
  // The statements of a script text, one after another, on a held connection.
  ResultCode execOn(uint32_t connection, const std::string& sql, const std::string& returningColumn,
                    int32_t& affectedRows, uint64_t& insertId);
  ResultCode bulkInsertOn(uint32_t connection, const std::string& statement, const std::string& repeatPart,
                          DatabaseQueryResult& rows);

  void* m_library = nullptr;
  decltype(&kl3dbplugin_init) m_init = nullptr;
  decltype(&kl3dbplugin_shutdown) m_shutdown = nullptr;
  decltype(&kl3dbplugin_connect) m_connect = nullptr;
  decltype(&kl3dbplugin_disconnect) m_disconnect = nullptr;
  decltype(&kl3dbplugin_exec) m_exec = nullptr;
  decltype(&kl3dbplugin_open) m_open = nullptr;
  decltype(&kl3dbplugin_bulk_insert) m_bulkInsert = nullptr;
  decltype(&kl3dbplugin_tableexists) m_tableExists = nullptr;
  decltype(&kl3dbplugin_version) m_version = nullptr;
  decltype(&kl3dbplugin_name) m_name = nullptr;
  decltype(&kl3dbplugin_shortname) m_shortName = nullptr;
  decltype(&kl3dbplugin_apiversion) m_apiVersion = nullptr;
  decltype(&kl3dbplugin_getlasterror) m_lastError = nullptr;
  decltype(&kl3dbplugin_sessionguard) m_sessionGuard = nullptr;  // optional: null when the plug-in has none
};

// Directory of the running program, with a trailing "/".
std::string programDirectory();
