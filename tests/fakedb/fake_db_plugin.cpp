// A database plug-in for tests. It keeps no data: every statement it receives
// is written to the host log at INFO as "<call> <index>: <text>", so a test
// sees exactly what reached the plug-in. Bulk inserts are assembled with the
// shared plug-in frame.
//
// Behaviour switches, by the init parameter (comma separated):
//   busy=N       open answers 1285 (busy) N times, then runs; busy=forever
//   init_error=N init returns N
// A statement containing "FAIL" fails with 1280 and the error text
// "fake failure". open answers one column "value" holding the statement text,
// or no row for a statement containing "EMPTY".

#include <string>

#include "plugins/common/bulk_insert.h"
#include "plugins/common/kl3dbplugin.h"
#include "plugins/common/plugin_log.h"

#ifndef FAKE_API_VERSION
#define FAKE_API_VERSION KL3DBPLUGIN_API_VERSION
#endif

namespace {

constexpr uint32_t kDatabaseError = 1280;
constexpr uint32_t kBusy = 1285;
constexpr uint32_t kMaxConnections = 100;

uint32_t g_connections = 0;
long g_busyLeft = 0;  // -1: busy forever

std::string optionValue(const std::string& parameter, const std::string& key) {
  const std::string prefix = key + "=";
  size_t at = 0;
  while (at <= parameter.size()) {
    size_t end = parameter.find(',', at);
    if (end == std::string::npos) end = parameter.size();
    const std::string item = parameter.substr(at, end - at);
    if (item.compare(0, prefix.size(), prefix) == 0) return item.substr(prefix.size());
    at = end + 1;
  }
  return {};
}

bool validIndex(uint32_t index) {
  if (index < g_connections) return true;
  kl3plugin::log(LOG_CRITICAL, "getDBConnection failed getting db connection");
  return false;
}

void record(const char* call, uint32_t index, const std::string& text) {
  kl3plugin::log(LOG_INFO, std::string(call) + " " + std::to_string(index) + ": " + text);
}

bool failing(const char* statement) { return std::string(statement).find("FAIL") != std::string::npos; }

}  // namespace

extern "C" {

uint32_t kl3dbplugin_init(kl3dbplugin_log_callback log, const char* parameter) {
  kl3plugin::setLogCallback(log);
  const std::string options = parameter != nullptr ? parameter : "";
  const std::string busy = optionValue(options, "busy");
  g_busyLeft = busy == "forever" ? -1 : (busy.empty() ? 0 : std::stol(busy));
  const std::string initError = optionValue(options, "init_error");
  g_connections = 0;
  return initError.empty() ? 0 : static_cast<uint32_t>(std::stoul(initError));
}

uint32_t kl3dbplugin_shutdown(void) {
  kl3plugin::log(LOG_INFO, "shutdown");
  g_connections = 0;
  return 0;
}

uint32_t kl3dbplugin_connect(uint32_t* index) {
  if (g_connections >= kMaxConnections) return kDatabaseError;
  *index = g_connections++;
  return 0;
}

uint32_t kl3dbplugin_disconnect(void) {
  kl3plugin::log(LOG_INFO, "disconnect");
  g_connections = 0;
  return 0;
}

uint32_t kl3dbplugin_exec(uint32_t index, const char* statement, const char* returningColumn, int32_t* affectedRows,
                          uint64_t* insertId) {
  if (!validIndex(index)) return kDatabaseError;
  std::string text = statement;
  if (returningColumn != nullptr && returningColumn[0] != '\0') text += " ->" + std::string(returningColumn);
  record("exec", index, text);
  if (failing(statement)) return kDatabaseError;
  *affectedRows = 1;
  *insertId = 42;
  return 0;
}

uint32_t kl3dbplugin_open(uint32_t index, const char* statement, kl3dbplugin_column_callback columns,
                          kl3dbplugin_row_callback rows, void* context, int32_t* affectedRows, uint64_t* insertId) {
  *affectedRows = 0;
  *insertId = 0;
  if (!validIndex(index)) return kDatabaseError;
  record("open", index, statement);
  if (g_busyLeft != 0) {
    if (g_busyLeft > 0) --g_busyLeft;
    return kBusy;
  }
  if (failing(statement)) return kDatabaseError;
  const char* names[] = {"value"};
  columns(1, names, context);
  const std::string text = statement;
  if (text.find("EMPTY") != std::string::npos) return 0;
  const char* values[] = {text.c_str()};
  const uint64_t lengths[] = {text.size()};
  rows(values, lengths, context);
  return 0;
}

#ifndef FAKE_WITHOUT_BULK_AND_LASTERROR
uint32_t kl3dbplugin_bulk_insert(uint32_t index, const char* head, const char* rowTemplate, uint32_t valueCount,
                                 const uint32_t* offsets, kl3dbplugin_row_source source, void* context) {
  if (!validIndex(index)) return kDatabaseError;
  kl3plugin::BulkInsertBuilder builder;
  if (!builder.prepare(head, rowTemplate, valueCount, offsets)) return kDatabaseError;
  return builder.run(source, context, 0, [&](const std::string& statement) -> uint32_t {
    record("bulk", index, statement);
    return failing(statement.c_str()) ? kDatabaseError : 0;
  });
}
#endif

int32_t kl3dbplugin_tableexists(uint32_t index, const char* table) {
  if (!validIndex(index)) return 0;
  return std::string(table) == "channels" ? 1 : 0;
}

const char* kl3dbplugin_version(void) { return "9"; }
const char* kl3dbplugin_name(void) { return "fake plugin for tests"; }
const char* kl3dbplugin_shortname(void) { return "fake"; }
uint32_t kl3dbplugin_apiversion(void) { return FAKE_API_VERSION; }

#ifndef FAKE_WITHOUT_BULK_AND_LASTERROR
const char* kl3dbplugin_getlasterror(uint32_t) { return "fake failure"; }
#endif

}  // extern "C"
