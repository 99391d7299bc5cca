#pragma once
// The start parameters the database layer reads: `dbplugin`,
// `dbpluginparameter`, `dbsqlpath`, `dbsqlcreatepath` and `dbconnections`.
// Every read of them goes through this one function, so the database layer
// depends on one place only for where start parameters live.
//
// Threads: the values are set during the start (or by a test before it builds
// a database) and only read afterwards.

#include <string>
#include <string_view>

// Current text of a start parameter; the default for an unset one, empty for
// a name that is not one of the five.
std::string databaseStartParameter(std::string_view name);

// Sets a start parameter for the database layer (command line, ini file or a
// test); an unknown name is ignored.
void setDatabaseStartParameter(std::string_view name, std::string_view value);
