#pragma once
// Bringing the database to the schema revision this program's scripts make.
// Run once on the start-up thread, after the plug-in is loaded and before
// anything else reads the database: dropTables (only with clear_database),
// then db_CreateTables, then, unless a new schema was made and the stored
// revision differs, updateTables. Failures while creating, dropping or
// storing a revision are CRITICAL (the process ends); a failed upgrade step
// is returned and stops the start.

#include <cstdint>
#include <string>

#include "common/ids/result_code.h"

inline constexpr int32_t kDatabaseRevision = 34;

// The creation prefix: dbsqlcreatepath without trailing slashes plus one.
std::string creationScriptPrefix(const std::string& creationPath);

// Creates and fills a database without the table "channels"; on one that has
// it, only loads the instance properties (machine id first, then defaults).
ResultCode db_CreateTables(const std::string& creationPath, bool& created);
bool dropTables(const std::string& creationPath);
ResultCode updateDatabaseVersion(int32_t revision);
// Runs one update script per revision from storedRevision + 1 up to 34,
// storing each revision as it is reached.
ResultCode updateTables(int32_t storedRevision);
