/*
 * Keeps five named start parameters as text in one fixed table behind a mutex; a read returns a
 * copy, and a write replaces the text of an existing entry without adding new ones.
 */
#include "server/database/database_settings.h"

#include <array>
#include <mutex>
#include <utility>

namespace {

struct Parameter {
  // Views a string literal, so it stays valid for the whole run.
  std::string_view name;
  std::string value;
};

std::mutex g_mutex;
std::array<Parameter, 5> g_parameters = {{
    {"dbplugin", "kl3db_sqlite3"},
    {"dbpluginparameter", ""},
    {"dbsqlpath", "sql/"},
    {"dbsqlcreatepath", "create_sqlite/"},
    {"dbconnections", "10"},
}};

}  // namespace

std::string databaseStartParameter(std::string_view name) {
  std::lock_guard lock(g_mutex);
  for (const Parameter& parameter : g_parameters)
    if (parameter.name == name) return parameter.value;
  return {};
}

void setDatabaseStartParameter(std::string_view name, std::string_view value) {
  std::lock_guard lock(g_mutex);
  for (Parameter& parameter : g_parameters)
    if (parameter.name == name) parameter.value.assign(value);
}
