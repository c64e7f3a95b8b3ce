/*
 * Binds libpq at run time, so a program can start without PostgreSQL installed. The forwarding
 * functions and postgresql_valid() go through the one library object in library(). They keep no
 * state, and what they return is owned and released by libpq's rules.
 */
#include "sql/clients/postgresql.h"
#include "dynamic/library.h"

namespace Tavolen::Sql {

namespace {

// The unversioned name is often installed only with the development files, so libpq.so.5 is what a
// plain runtime installation offers. The null pointer ends the list, as no length is passed along.
char const* versions[] = {
    "libpq.so", "libpq.so.5", "libpq.so.5.9", "libpq.so.5.8", "libpq.so.5.7", "libpq.so.5.6", "libpq.so.5.5", "libpq.so.5.4", nullptr,
};

// The MySQL and SQLite files define the same two names in the same outer namespace; the unnamed
// namespace keeps them from clashing at link time. A plain Library is enough here, as there is no
// initialisation call to make.
Dynamic::Library& library() {
    static Dynamic::Library instance(versions);
    return instance;
}

} // namespace

// The symbol is an argument of its own because the names differ: postgresql_exec looks up
// "PQexec". It is a mere string, so a misspelling compiles and shows only at run time as the
// exception for a missing function. The MySQL file defines this macro with four arguments, so the
// two cannot be joined in one translation unit as they stand.
#define POSTVANE_FORWARD(result, name, symbol, params, args) \
    POSTVANE_DYNAMIC_WRAPPER(library(), result, name, symbol, params, args)

// Reports a library that did not open as false, where the functions below raise; ask here first
// when PostgreSQL is optional.
bool postgresql_valid() { return library().valid(); }

// A connection from either connect function needs postgresql_finish even when its status is bad.
// Results of postgresql_exec go to postgresql_clear, and the buffers of the two bytea functions to
// postgresql_freemem.
POSTVANE_FORWARD(pg_conn*, postgresql_setdbLogin, "PQsetdbLogin",
                 (char const* host, char const* port, char const* options, char const* tty, char const* database, char const* user,
                  char const* password),
                 (host, port, options, tty, database, user, password))
POSTVANE_FORWARD(pg_conn*, postgresql_connectdbParams, "PQconnectdbParams",
                 (char const* const* keywords, char const* const* values, int expandDbname),
                 (keywords, values, expandDbname))
POSTVANE_FORWARD(ConnStatusType, postgresql_status, "PQstatus", (pg_conn const* conn), (conn))
POSTVANE_FORWARD(char*, postgresql_errorMessage, "PQerrorMessage", (pg_conn const* conn), (conn))
POSTVANE_FORWARD(void, postgresql_finish, "PQfinish", (pg_conn* conn), (conn))
POSTVANE_FORWARD(unsigned long, postgresql_escapeStringConn, "PQescapeStringConn",
                 (pg_conn* conn, char* to, char const* from, unsigned long length, int* error), (conn, to, from, length, error))
POSTVANE_FORWARD(unsigned char*, postgresql_escapeByteaConn, "PQescapeByteaConn",
                 (pg_conn* conn, unsigned char const* from, unsigned long length, unsigned long* toLength), (conn, from, length, toLength))
POSTVANE_FORWARD(unsigned char*, postgresql_unescapeBytea, "PQunescapeBytea", (unsigned char const* from, unsigned long* toLength),
                 (from, toLength))
POSTVANE_FORWARD(void, postgresql_freemem, "PQfreemem", (void* pointer), (pointer))
POSTVANE_FORWARD(pg_result*, postgresql_exec, "PQexec", (pg_conn* conn, char const* query), (conn, query))
POSTVANE_FORWARD(ExecStatusType, postgresql_resultStatus, "PQresultStatus", (pg_result const* result), (result))
POSTVANE_FORWARD(int, postgresql_ntuples, "PQntuples", (pg_result const* result), (result))
POSTVANE_FORWARD(char*, postgresql_fname, "PQfname", (pg_result const* result, int field), (result, field))
POSTVANE_FORWARD(int, postgresql_fformat, "PQfformat", (pg_result const* result, int field), (result, field))
POSTVANE_FORWARD(char*, postgresql_resultErrorMessage, "PQresultErrorMessage", (pg_result const* result), (result))
POSTVANE_FORWARD(void, postgresql_clear, "PQclear", (pg_result* result), (result))
POSTVANE_FORWARD(char*, postgresql_getvalue, "PQgetvalue", (pg_result* result, int row, int field), (result, row, field))
POSTVANE_FORWARD(int, postgresql_getlength, "PQgetlength", (pg_result* result, int row, int field), (result, row, field))
POSTVANE_FORWARD(int, postgresql_setClientEncoding, "PQsetClientEncoding", (pg_conn* conn, char const* encoding), (conn, encoding))
POSTVANE_FORWARD(char const*, postgresql_cmdTuples, "PQcmdTuples", (pg_result* result), (result))
POSTVANE_FORWARD(PostgresqlNoticeReceiver, postgresql_setNoticeReceiver, "PQsetNoticeReceiver",
                 (pg_conn* conn, PostgresqlNoticeReceiver receiver, void* data), (conn, receiver, data))
POSTVANE_FORWARD(int, postgresql_nfields, "PQnfields", (pg_result const* result), (result))
POSTVANE_FORWARD(int, postgresql_ftype, "PQftype", (pg_result const* result, int field), (result, field))

} // namespace Tavolen::Sql
