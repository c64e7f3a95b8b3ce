#pragma once
// The PostgreSQL client library (libpq), opened at run time on first use. Each function
// forwards to the libpq function in its comment and returns its result unchanged; a
// missing library or function raises std::runtime_error "Method <name> not found ...".
#include <libpq-fe.h>

namespace Tavolen::Sql {

// true when libpq opened (opens it on the first call)
bool postgresql_valid();

using PostgresqlNoticeReceiver = void (*)(void*, pg_result const*);

pg_conn* postgresql_setdbLogin(char const* host, char const* port, char const* options, char const* tty, char const* database,
                               char const* user, char const* password);                                     // PQsetdbLogin
pg_conn* postgresql_connectdbParams(char const* const* keywords, char const* const* values,
                                    int expandDbname);                                                   // PQconnectdbParams
ConnStatusType postgresql_status(pg_conn const* conn);                                                   // PQstatus
char* postgresql_errorMessage(pg_conn const* conn);                                                      // PQerrorMessage
void postgresql_finish(pg_conn* conn);                                                                   // PQfinish
unsigned long postgresql_escapeStringConn(pg_conn* conn, char* to, char const* from, unsigned long length, int* error);
unsigned char* postgresql_escapeByteaConn(pg_conn* conn, unsigned char const* from, unsigned long length, unsigned long* toLength);
unsigned char* postgresql_unescapeBytea(unsigned char const* from, unsigned long* toLength);
void postgresql_freemem(void* pointer);                                                                  // PQfreemem
pg_result* postgresql_exec(pg_conn* conn, char const* query);                                            // PQexec
ExecStatusType postgresql_resultStatus(pg_result const* result);                                         // PQresultStatus
int postgresql_ntuples(pg_result const* result);                                                         // PQntuples
char* postgresql_fname(pg_result const* result, int field);                                              // PQfname
int postgresql_fformat(pg_result const* result, int field);                                              // PQfformat
char* postgresql_resultErrorMessage(pg_result const* result);                                            // PQresultErrorMessage
void postgresql_clear(pg_result* result);                                                                // PQclear
char* postgresql_getvalue(pg_result* result, int row, int field);                                        // PQgetvalue
int postgresql_getlength(pg_result* result, int row, int field);                                         // PQgetlength
int postgresql_setClientEncoding(pg_conn* conn, char const* encoding);                                   // PQsetClientEncoding
char const* postgresql_cmdTuples(pg_result* result);                                                     // PQcmdTuples
PostgresqlNoticeReceiver postgresql_setNoticeReceiver(pg_conn* conn, PostgresqlNoticeReceiver receiver, void* data);
int postgresql_nfields(pg_result const* result);                                                         // PQnfields
int postgresql_ftype(pg_result const* result, int field);                                                // PQftype

} // namespace Tavolen::Sql
