#pragma once
// Property sets in the database: every persisted item (flag 0x1) of a
// Variables set is one (ident, value) row of the table of its kind, keyed by
// a numeric owner (id, server id) or, for the instance set, by a text owner
// (the machine id, stored with server id 0). Saving replaces all rows of
// the owner in one transaction, so a failed save keeps the previous rows;
// loading applies the rows in order, so a later duplicate wins.
//
// Threads: none of their own; the caller keeps the set from being changed
// while it is saved or loaded.

#include <cstdint>
#include <functional>
#include <string>

#include "common/ids/result_code.h"
#include "common/variables/variables.h"
#include "server/database/database_query.h"

// The kinds of property sets; the table name is fixed by the kind, so no
// outside text ever reaches the table part of a statement.
enum class PropertyTable { instance, server, channel, client };
const char* propertyTableName(PropertyTable table);

// On a query whose bulk insert script is loaded and whose other parameters
// are bound: prepares the insert with the fields ident and value and adds
// one row per persisted item, in index order.
ResultCode bindPropertyRows(DatabaseQuery& query, const Variables& variables);

// Replaces the owner's rows by the persisted items of the set; on failure
// (logged) the owner keeps its previous rows.
ResultCode saveVariablesToDatabase(const Variables& variables, PropertyTable table, uint64_t id, uint64_t serverId);
// The process-wide instance properties under a text owner.
ResultCode saveInstancePropertiesToDatabase(PropertyTable table, const std::string& stringId);

// Gives the next (ident, value) pair and true, or false when there is none.
using PropertyRowSource = std::function<bool(std::string& ident, std::string& value)>;
// Applies the pairs to the set; unknown idents and values that don't
// convert are logged and skipped.
void loadVariablesFromRows(Variables& variables, const PropertyRowSource& rows);

// ERROR_database_empty_result_set (set unchanged) when the owner has no row.
ResultCode loadPropertiesById(Variables& variables, PropertyTable table, uint64_t id, uint64_t serverId);
ResultCode loadInstancePropertiesFromDatabase(PropertyTable table, const std::string& stringId);
