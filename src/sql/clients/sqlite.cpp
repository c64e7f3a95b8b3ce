/*
 * Binds SQLite at run time through the one library object in library(). The functions are plain
 * forwards made by the macro, except sqlite_mprintf, which packs its variable arguments and goes
 * through sqlite_vmprintf.
 */
#include "sql/clients/sqlite.h"
#include "dynamic/library.h"

namespace Tavolen::Sql {

namespace {

// Ends with a null pointer, which must stay last when a name is added.
char const* versions[] = {"libsqlite3.so", "libsqlite3.so.0", "libsqlite3.so.0.8.6", nullptr};

Dynamic::Library& library() {
    static Dynamic::Library instance(versions);
    return instance;
}

} // namespace

// Takes the symbol separately, since sqlite_open stands for "sqlite3_open" and sqlite_prepare even
// for "sqlite3_prepare_v2".
#define POSTVANE_FORWARD(result, name, symbol, params, args) \
    POSTVANE_DYNAMIC_WRAPPER(library(), result, name, symbol, params, args)

bool sqlite_valid() { return library().valid(); }

// A handle may be set even when opening fails; it still has to go to sqlite_close, after
// sqlite_errmsg has been read from it.
POSTVANE_FORWARD(int, sqlite_open, "sqlite3_open", (char const* file, sqlite3** db), (file, db))
POSTVANE_FORWARD(int, sqlite_open_v2, "sqlite3_open_v2", (char const* file, sqlite3** db, int flags, char const* vfs),
                 (file, db, flags, vfs))
POSTVANE_FORWARD(char*, sqlite_vmprintf, "sqlite3_vmprintf", (char const* format, va_list arguments), (format, arguments))

char* sqlite_mprintf(char const* format, ...) {
    // Variable arguments cannot be passed on directly, hence the va_list form. With the format
    // "%Q" and the argument it's, the result is 'it''s', quotes included.
    va_list arguments;
    va_start(arguments, format);
    // The forward raises when the library or function is missing, and va_end must run in this
    // function on that path too.
    try {
        char* result = sqlite_vmprintf(format, arguments);
        va_end(arguments);
        return result;
    } catch (...) {
        va_end(arguments);
        throw;
    }
}

// Takes the strings of sqlite_mprintf and the error text of sqlite_exec; they come from SQLite's
// own allocator, so the C library's free() does not fit.
POSTVANE_FORWARD(void, sqlite_free, "sqlite3_free", (void* pointer), (pointer))
POSTVANE_FORWARD(int, sqlite_prepare, "sqlite3_prepare_v2",
                 (sqlite3* db, char const* sql, int length, sqlite3_stmt** statement, char const** tail), (db, sql, length, statement, tail))
POSTVANE_FORWARD(long long, sqlite_last_insert_rowid, "sqlite3_last_insert_rowid", (sqlite3* db), (db))
POSTVANE_FORWARD(char const*, sqlite_column_name, "sqlite3_column_name", (sqlite3_stmt* statement, int column), (statement, column))
POSTVANE_FORWARD(unsigned char const*, sqlite_column_text, "sqlite3_column_text", (sqlite3_stmt* statement, int column), (statement, column))
POSTVANE_FORWARD(void const*, sqlite_column_blob, "sqlite3_column_blob", (sqlite3_stmt* statement, int column), (statement, column))
POSTVANE_FORWARD(int, sqlite_column_bytes, "sqlite3_column_bytes", (sqlite3_stmt* statement, int column), (statement, column))
POSTVANE_FORWARD(int, sqlite_step, "sqlite3_step", (sqlite3_stmt* statement), (statement))
POSTVANE_FORWARD(char const*, sqlite_errmsg, "sqlite3_errmsg", (sqlite3* db), (db))
POSTVANE_FORWARD(int, sqlite_changes, "sqlite3_changes", (sqlite3* db), (db))
POSTVANE_FORWARD(int, sqlite_busy_timeout, "sqlite3_busy_timeout", (sqlite3* db, int milliseconds), (db, milliseconds))
POSTVANE_FORWARD(int, sqlite_exec, "sqlite3_exec", (sqlite3* db, char const* sql, SqliteCallback callback, void* data, char** error),
                 (db, sql, callback, data, error))
POSTVANE_FORWARD(int, sqlite_close, "sqlite3_close", (sqlite3* db), (db))
POSTVANE_FORWARD(int, sqlite_finalize, "sqlite3_finalize", (sqlite3_stmt* statement), (statement))
POSTVANE_FORWARD(int, sqlite_column_count, "sqlite3_column_count", (sqlite3_stmt* statement), (statement))

} // namespace Tavolen::Sql
