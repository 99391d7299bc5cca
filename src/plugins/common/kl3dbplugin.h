#pragma once
// The 13 functions a database plug-in exports, as the server binds them by
// name, and one it may export. Texts cross as zero-terminated UTF-8; codes are values of the shared
// error table (0 success, 1280 database error, 1285 busy, 2052 settings file).
//
// Ownership: arrays handed to callbacks belong to the plug-in and are valid
// only during the callback; the bytes a row source points to belong to the
// caller and stay valid until the next row-source call or until bulk insert
// returns. Texts returned by version/name/shortname/getlasterror belong to the
// plug-in.
//
// Threads: init, connect, disconnect and shutdown run alone. Statement calls
// for different connection indexes may run at the same time; one index is
// used by one caller at a time. Callbacks run on the calling thread.

#include <stdint.h>

#define KL3DBPLUGIN_API_VERSION 3u

// Plug-ins are built with hidden symbols; only these functions are exported.
#define KL3DBPLUGIN_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

// Log line of the plug-in; level 0 ends the host process, 1 error, 4 info.
typedef void (*kl3dbplugin_log_callback)(const char* text, int32_t level);
// Once per open, before any row: the result's column names.
typedef void (*kl3dbplugin_column_callback)(uint32_t count, const char* const* names, void* context);
// Once per row: one value per column (null pointer for SQL NULL) and its length.
typedef void (*kl3dbplugin_row_callback)(const char* const* values, const uint64_t* lengths, void* context);
// Bulk insert: fills one row of values and lengths and returns non-zero, or 0
// when no row is left. With the quote flag set, text values come already in
// single quotes with inner quotes doubled.
typedef int32_t (*kl3dbplugin_row_source)(uint8_t quote, const char** values, int32_t* lengths, void* context);

KL3DBPLUGIN_EXPORT uint32_t kl3dbplugin_init(kl3dbplugin_log_callback log, const char* parameter);
KL3DBPLUGIN_EXPORT uint32_t kl3dbplugin_shutdown(void);
KL3DBPLUGIN_EXPORT uint32_t kl3dbplugin_connect(uint32_t* index);
KL3DBPLUGIN_EXPORT uint32_t kl3dbplugin_disconnect(void);
KL3DBPLUGIN_EXPORT uint32_t kl3dbplugin_exec(uint32_t index, const char* statement, const char* returningColumn,
                                             int32_t* affectedRows, uint64_t* insertId);
KL3DBPLUGIN_EXPORT uint32_t kl3dbplugin_open(uint32_t index, const char* statement, kl3dbplugin_column_callback columns,
                                             kl3dbplugin_row_callback rows, void* context, int32_t* affectedRows,
                                             uint64_t* insertId);
// head: the statement for one row without its values; rowTemplate: one
// further row; offsets: insertion point, then valueCount offsets in head,
// then valueCount offsets in rowTemplate.
KL3DBPLUGIN_EXPORT uint32_t kl3dbplugin_bulk_insert(uint32_t index, const char* head, const char* rowTemplate,
                                                    uint32_t valueCount, const uint32_t* offsets,
                                                    kl3dbplugin_row_source source, void* context);
KL3DBPLUGIN_EXPORT int32_t kl3dbplugin_tableexists(uint32_t index, const char* table);
KL3DBPLUGIN_EXPORT const char* kl3dbplugin_version(void);
KL3DBPLUGIN_EXPORT const char* kl3dbplugin_name(void);
KL3DBPLUGIN_EXPORT const char* kl3dbplugin_shortname(void);
KL3DBPLUGIN_EXPORT uint32_t kl3dbplugin_apiversion(void);
KL3DBPLUGIN_EXPORT const char* kl3dbplugin_getlasterror(uint32_t index);

// Optional; a host binds it when the plug-in has it. From now on every
// connection the plug-in opens (a further one, or one that replaces a broken
// connection) runs `statement` before anything else: a query whose first row
// says in column `held` whether this process may use the database (1) and
// in column `holder` who holds it otherwise. Refused, the plug-in logs a
// level-0 line naming the holder (the host ends); a statement that fails
// leaves the connection unopened. Null or empty ends it. Called while
// nothing else runs on the plug-in, like connect. 0 when taken.
KL3DBPLUGIN_EXPORT uint32_t kl3dbplugin_sessionguard(const char* statement);

#ifdef __cplusplus
}
#endif
