/*
 * Runs SQL through a database plug-in, a shared library whose functions are bound by name during
 * construction. A statement call takes a pool connection, hands the text to the plug-in, records
 * an error while it still holds that connection, and then gives it back. Columns, rows and bulk
 * values cross the C interface through plain callbacks whose context pointer is a
 * DatabaseQueryResult. Scripts of several statements are wrapped in a DatabaseTransaction.
 * Statements can also be queued per owner for a worker, which must stop before the plug-in shuts
 * down.
 */
#include "server/database/plugin_database.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/ids/error_codes.h"
#include "common/multipurposesingleton.h"
#include "common/text/custom_string_helpers.h"
#include "common/variables/start_parameters.h"
#include "log/log.h"
#include "server/database/database_query.h"
#include "server/database/database_query_result.h"
#include "server/database/database_transaction.h"
#include "server/database/plugin_error_line.h"
#include "thread/mutex.h"

namespace {

constexpr std::string_view kChannel = "DatabaseQuery";
// Statement texts in error lines are cut to this many bytes.
constexpr size_t kShownStatementBytes = 70;

// Shared by the whole process, so the plug-in's name and version are logged for the first database
// object only.
std::atomic<bool> g_pluginAnnounced{false};

// The last ERROR (or worse) line of the plug-in, for the line that ends a
// start the plug-in refused.
Mutex g_lastPluginErrorMutex;
std::string g_lastPluginError GUARDED_BY(g_lastPluginErrorMutex);
// What the database said about the last statement it refused.
std::string g_lastStatementError GUARDED_BY(g_lastPluginErrorMutex);

void noteStatementError(const std::string& text) {
  LockGuard lock(g_lastPluginErrorMutex);
  g_lastStatementError = text;
}

// Handed to the plug-in by m_init. A null text is logged as an empty line, and a lower level
// number means a more severe message.
void pluginLogCallback(const char* text, int32_t number) {
  const std::string_view line = text != nullptr ? text : "";
  const LogLevel level = logLevelFromNumber(number);
  if (level <= LOG_ERROR) {
    // The lock covers only the copy and is released before logMessage is called.
    LockGuard lock(g_lastPluginErrorMutex);
    g_lastPluginError = line;
  }
  logMessage(line, level, kChannel, 0);
}

// The cast is unchecked: context has to be the DatabaseQueryResult that db_open passes along with
// this callback.
void pluginColumnCallback(uint32_t count, const char* const* names, void* context) {
  static_cast<DatabaseQueryResult*>(context)->setColumns(count, names);
}

void pluginRowCallback(const char* const* values, const uint64_t* lengths, void* context) {
  static_cast<DatabaseQueryResult*>(context)->appendRow(values, lengths);
}

// Here context is the rows object from bulkInsertOn, which supplies the values while the plug-in's
// bulk insert runs.
int32_t pluginBulkRowCallback(uint8_t quote, const char** values, int32_t* lengths, void* context) {
  return static_cast<DatabaseQueryResult*>(context)->nextBulkRow(quote != 0, values, lengths);
}

std::string textOf(const char* text) { return text != nullptr ? text : ""; }

std::string shown(const std::string& sql) { return sql.substr(0, kShownStatementBytes); }

// " (script <name>)" of the statement this thread runs, or nothing.
std::string scriptOf() {
  const std::string& name = runningScriptName();
  return name.empty() ? std::string() : " (script " + name + ")";
}

// Empty text counts as blank too, since the search then finds nothing.
bool isBlank(const std::string& text) { return text.find_first_not_of(" \t\r\n") == std::string::npos; }

// The statements of a script text that are not blank (counted up to 2).
int statementCount(const std::string& sql) {
  // Two is enough, as db_exec only asks whether there is more than one. The count ends at the
  // first blank piece, the same rule execOn uses, so both agree on where a script ends.
  int count = 0;
  uint64_t position = 0;
  while (position != kNoSqlStatement && count < 2) {
    if (isBlank(nextSqlStatement(sql, position))) break;
    ++count;
  }
  return count;
}

}  // namespace

std::string programDirectory() {
  std::vector<char> buffer(4096);
  // readlink writes no terminating zero, so the path is built from the returned length.
  const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (length <= 0) return "./";
  const std::string path(buffer.data(), static_cast<size_t>(length));
  const size_t slash = path.rfind('/');
  // The slash is kept so that a file name can be appended directly: "/opt/app/server" gives
  // "/opt/app/".
  return slash == std::string::npos ? "./" : path.substr(0, slash + 1);
}

PluginDatabase::PluginDatabase(const std::string& sqlPath, const std::string& sqlCreatePath,
                               const std::string& pluginParameter, ResultCode& error)
    : CustomDatabase(sqlPath, sqlCreatePath) {
  // Comes first because the calls below go through function pointers that loadLibrary binds.
  loadLibrary();
  if (!g_pluginAnnounced.exchange(true)) {
    logMessage("dbPlugin name:    " + textOf(m_name()), LOG_INFO, kChannel, 0);
    logMessage("dbPlugin version: " + textOf(m_version()), LOG_INFO, kChannel, 0);
  }
  const uint32_t apiVersion = m_apiVersion();
  if (apiVersion != KL3DBPLUGIN_API_VERSION)
    logMessage("Plugin api version is " + std::to_string(apiVersion) + " while " +
                   std::to_string(KL3DBPLUGIN_API_VERSION) + " is required",
               LOG_CRITICAL, kChannel, 0);
  // The result reaches the caller only through error. The object is built and the worker started
  // whatever it says, so the caller has to check it.
  error = m_init(pluginLogCallback, pluginParameter.c_str());
  startWorker();
}

void PluginDatabase::loadLibrary() {
  // Only the program's own directory: a library found on the search path
  // could be anyone's.
  const std::string fileName =
      MultiPurposeSingleton::instance().startParameters().getVariableAsString(start_param::dbplugin) + ".so";
  // RTLD_NOW makes unresolved functions fail here instead of at a later call; RTLD_LOCAL keeps the
  // plug-in's symbols from resolving those of libraries loaded later.
  m_library = dlopen((programDirectory() + fileName).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (m_library == nullptr) {
    // dlerror clears its text once it is read, so it is fetched a single time and copied for both
    // log lines.
    const char* error = dlerror();  // NOLINT(concurrency-mt-unsafe): glibc keeps its text per thread
    const std::string reason = error != nullptr ? error : "dlopen failed";
    logMessage(reason, LOG_ERROR, kChannel, 0);
    // The reason names the path it was looked for at.
    logMessage("unable to load database plugin library \"" + fileName + "\", halting! (start parameter dbplugin; " +
                   reason + ")",
               LOG_CRITICAL, kChannel, 0);
  }
  // Names are collected rather than stopping at the first, so one start reports each function the
  // library lacks.
  std::vector<const char*> missing;
  const auto bind = [&](auto& target, const char* name) {
    // decltype(target) is a reference type; without it the cast gives exactly the function pointer
    // type of the member being bound.
    target = reinterpret_cast<std::remove_reference_t<decltype(target)>>(dlsym(m_library, name));
    if (target == nullptr) missing.push_back(name);
  };
  bind(m_init, "kl3dbplugin_init");
  bind(m_shutdown, "kl3dbplugin_shutdown");
  bind(m_connect, "kl3dbplugin_connect");
  bind(m_disconnect, "kl3dbplugin_disconnect");
  bind(m_exec, "kl3dbplugin_exec");
  bind(m_open, "kl3dbplugin_open");
  bind(m_bulkInsert, "kl3dbplugin_bulk_insert");
  bind(m_tableExists, "kl3dbplugin_tableexists");
  bind(m_version, "kl3dbplugin_version");
  bind(m_name, "kl3dbplugin_name");
  bind(m_shortName, "kl3dbplugin_shortname");
  bind(m_apiVersion, "kl3dbplugin_apiversion");
  bind(m_lastError, "kl3dbplugin_getlasterror");
  // Optional: a plug-in without it takes no lock on its later connections.
  m_sessionGuard = reinterpret_cast<decltype(m_sessionGuard)>(dlsym(m_library, "kl3dbplugin_sessionguard"));
  if (missing.empty()) return;
  for (const char* name : missing)
    logMessage(std::string("Failed to import \"") + name + "\" from \"" + fileName + "\"", LOG_ERROR, kChannel, 0);
  logMessage("Could not load database plugin \"" + fileName + "\" (start parameter dbplugin)", LOG_CRITICAL, kChannel,
             0);
}

PluginDatabase::~PluginDatabase() {
  // The worker goes first, because a queued statement could otherwise still call into a plug-in
  // that has been shut down.
  stopWorker();
  m_shutdown();
  // The library stays loaded until the process ends: code of it may still be
  // on a stack that logged through it.
  m_library = nullptr;
}

void PluginDatabase::queueAsync(const std::string& statement, uint64_t owner) {
  // The stop flag is read under the queue lock, so the check and the insertion can't be separated
  // by a change made under the same lock.
  LockGuard lock(m_queueMutex);
  if (m_workerStopped) {
    logMessage("database is stopped, not executing '" + shown(statement) + "'", LOG_ERROR, kChannel, owner);
    return;
  }
  m_queue.emplace_back(owner, statement);
  // Only the step from empty to one entry wakes the worker; with more entries, an earlier call has
  // already done so.
  if (m_queue.size() == 1) wakeIdleWorker();
}

// Runs one owner's waiting statements on the calling thread, in the order they were queued, and
// leaves the others. With (1,a), (2,b), (1,c) queued, flushing owner 1 runs a and c and keeps
// (2,b). The queue lock is taken before the first one runs.
void PluginDatabase::flushAsync(uint64_t owner) {
  LockGuard lock(m_queueMutex);
  for (auto it = m_queue.begin(); it != m_queue.end();) {
    if (it->first != owner) {
      ++it;
      continue;
    }
    const std::string statement = std::move(it->second);
    it = m_queue.erase(it);
    runQueued(statement, "failed asynchronisly executing '");
  }
}

ResultCode PluginDatabase::db_exec(const std::string& sql, const std::string& returningColumn, int32_t& affectedRows,
                                   uint64_t& insertId, bool logErrors) {
  // Cleared up front so that the early returns below also leave both counters at 0.
  affectedRows = 0;
  insertId = 0;
  // A script of several statements (a group with its permissions and
  // members, a whole server) is deleted or changed whole or not at all.
  std::optional<DatabaseTransaction> transaction;
  if (statementCount(sql) > 1) {
    transaction.emplace(*this);
    if (const ResultCode opened = transaction->opened(); opened.failed()) return opened;
  }
  uint32_t connection = 0;
  if (!acquireConnection(connection)) return ERROR_database_error;
  ResultCode result = execOn(connection, sql, returningColumn, affectedRows, insertId);
  if (result != ERROR_ok) {
    // The error text belongs to the connection, so it is read before the release lets another
    // thread use it. It is noted even when logErrors is false, which silences only the log line.
    noteStatementError(lastErrorText(connection));
    if (logErrors)
      logMessage("db_exec() " + shown(sql) + " error: " + lastErrorText(connection) + scriptOf(), LOG_ERROR, kChannel,
                 0);
  }
  releaseConnection(connection);
  // After a failed statement no commit is tried; the guard's destructor rolls the script back on
  // return.
  if (result == ERROR_ok && transaction) result = transaction->commit();
  // Also covers a failed commit: statements that ran but were undone must not report rows or an
  // insert id.
  if (result != ERROR_ok) {
    affectedRows = 0;
    insertId = 0;
  }
  return result;
}

ResultCode PluginDatabase::db_open(const std::string& sql, DatabaseQueryResult& result, int32_t& affectedRows,
                                   uint64_t& insertId) {
  uint32_t connection = 0;
  if (!acquireConnection(connection)) {
    affectedRows = 0;
    insertId = 0;
    return ERROR_database_error;
  }
  const uint32_t code =
      m_open(connection, sql.c_str(), pluginColumnCallback, pluginRowCallback, &result, &affectedRows, &insertId);
  if (code != ERROR_ok) {
    affectedRows = 0;
    insertId = 0;
    // ERROR_database_reinvoke_command is passed to the caller without being noted or logged; other
    // failures are both.
    if (code != ERROR_database_reinvoke_command) noteStatementError(lastErrorText(connection));
    if (code != ERROR_database_reinvoke_command)
      logMessage("db_open() " + shown(sql) + " error: " + lastErrorText(connection) + scriptOf(), LOG_ERROR, kChannel,
                 0);
  }
  // The callbacks appended rows while m_open ran, so the reading position is put back to the start
  // for the caller.
  result.rewind();
  releaseConnection(connection);
  return code;
}

ResultCode PluginDatabase::db_bulk_insert(const std::string& statement, const std::string& repeatPart,
                                          DatabaseQueryResult& rows) {
  uint32_t connection = 0;
  if (!acquireConnection(connection)) return ERROR_database_error;
  const ResultCode code = bulkInsertOn(connection, statement, repeatPart, rows);
  // Unlike db_exec, there is no switch to silence the log line here.
  if (code != ERROR_ok) noteStatementError(lastErrorText(connection));
  if (code != ERROR_ok)
    logMessage("db_bulk_insert() " + shown(statement) + " error: " + lastErrorText(connection) + scriptOf(), LOG_ERROR,
               kChannel, 0);
  releaseConnection(connection);
  return code;
}

ResultCode PluginDatabase::execOn(uint32_t connection, const std::string& sql, const std::string& returningColumn,
                                  int32_t& affectedRows, uint64_t& insertId) {
  // Starts as an error, so a script with nothing but blank text fails instead of passing as done.
  uint32_t result = ERROR_database_error;
  uint64_t position = 0;
  while (position != kNoSqlStatement) {
    const std::string statement = nextSqlStatement(sql, position);
    if (isBlank(statement)) break;
    result = m_exec(connection, statement.c_str(), returningColumn.c_str(), &affectedRows, &insertId);
    // Later statements are skipped after a failure; what earlier ones changed is undone by the
    // transaction in db_exec.
    if (result != ERROR_ok) break;
  }
  return result;
}

ResultCode PluginDatabase::bulkInsertOn(uint32_t connection, const std::string& statement,
                                        const std::string& repeatPart, DatabaseQueryResult& rows) {
  // The plug-in takes a plain uint32_t pointer, so the offsets are copied into one array that
  // lives until the call returns.
  const std::vector<uint32_t> offsets(rows.bulkOffsets().begin(), rows.bulkOffsets().end());
  return m_bulkInsert(connection, statement.c_str(), repeatPart.c_str(), static_cast<uint32_t>(rows.occurrenceCount()),
                      offsets.data(), pluginBulkRowCallback, &rows);
}

bool PluginDatabase::tableExists(const std::string& table) {
  // Connection 0 directly: only the schema set-up asks, before the pool is in use.
  LockGuard lock(m_poolMutex);
  return m_tableExists(0, table.c_str()) != 0;
}

bool PluginDatabase::addConnection() {
  LockGuard lock(m_poolMutex);
  uint32_t connection = 0;
  if (m_connect(&connection) != ERROR_ok) return false;
  // Only a connection that really opened joins the free list.
  m_freeConnections.push_back(connection);
  return true;
}

bool PluginDatabase::disconnect() {
  // Stopped before the pool lock is taken: waiting for it under the lock could hang if it needed
  // the pool to finish. The destructor stops it again, so a second stop has to be harmless.
  stopWorker();
  LockGuard lock(m_poolMutex);
  return m_disconnect() == ERROR_ok;
}

std::string PluginDatabase::pluginVersion() {
  LockGuard lock(m_poolMutex);
  return textOf(m_version());
}

bool PluginDatabase::setSessionGuard(const std::string& statement) {
  // False means either that the plug-in lacks this optional function or that it refused the
  // statement; the caller can't tell which.
  if (m_sessionGuard == nullptr) return false;
  LockGuard lock(m_poolMutex);
  return m_sessionGuard(statement.c_str()) == ERROR_ok;
}

std::string PluginDatabase::pluginShortName() {
  LockGuard lock(m_poolMutex);
  return textOf(m_shortName());
}

std::string lastPluginErrorLine() {
  LockGuard lock(g_lastPluginErrorMutex);
  return g_lastPluginError;
}

// Shared by all threads and not cleared by a later success, so it describes the latest noted
// failure, which may come from another thread.
std::string lastStatementErrorText() {
  LockGuard lock(g_lastPluginErrorMutex);
  return g_lastStatementError;
}

std::string PluginDatabase::lastErrorText(uint32_t connection) { return textOf(m_lastError(connection)); }
