#pragma once
// The SQLite library (libsqlite3), opened at run time on first use. Each function
// forwards to the sqlite3_ function of the same suffix and returns its result
// unchanged; a missing library or function raises std::runtime_error
// "Method <name> not found ...".
#include <cstdarg>
#include <sqlite3.h>

namespace Tavolen::Sql {

// true when libsqlite3 opened (opens it on the first call)
bool sqlite_valid();

using SqliteCallback = int (*)(void*, int, char**, char**);

int sqlite_open(char const* file, sqlite3** db);
// flags: SQLITE_OPEN_*; vfs null for the default
int sqlite_open_v2(char const* file, sqlite3** db, int flags, char const* vfs);
char* sqlite_vmprintf(char const* format, va_list arguments);
// formats through sqlite_vmprintf; release the text with sqlite_free
char* sqlite_mprintf(char const* format, ...);
void sqlite_free(void* pointer);
// (the current interface: a statement is compiled again when another connection changed the schema)
int sqlite_prepare(sqlite3* db, char const* sql, int length, sqlite3_stmt** statement, char const** tail);
long long sqlite_last_insert_rowid(sqlite3* db);
char const* sqlite_column_name(sqlite3_stmt* statement, int column);
unsigned char const* sqlite_column_text(sqlite3_stmt* statement, int column);
void const* sqlite_column_blob(sqlite3_stmt* statement, int column);
int sqlite_column_bytes(sqlite3_stmt* statement, int column);
int sqlite_step(sqlite3_stmt* statement);
char const* sqlite_errmsg(sqlite3* db);
int sqlite_changes(sqlite3* db);
int sqlite_busy_timeout(sqlite3* db, int milliseconds);
int sqlite_exec(sqlite3* db, char const* sql, SqliteCallback callback, void* data, char** error);
int sqlite_close(sqlite3* db);
int sqlite_finalize(sqlite3_stmt* statement);
int sqlite_column_count(sqlite3_stmt* statement);

} // namespace Tavolen::Sql
