#pragma once
// The MySQL / MariaDB client library, opened at run time on first use. The functions
// carry the library's own names inside Tavolen::Sql (call them qualified), forward to
// the library's function and return its result unchanged; a missing library or
// function raises std::runtime_error "Method <name> not found ...".
#include <mysql.h>
#include "dynamic/library.h"

namespace Tavolen::Sql {

// The client library: initialised once when it opens and ended at process exit.
class MysqlLibrary : public Dynamic::Library {
public:
    explicit MysqlLibrary(char const** names);
    ~MysqlLibrary() override;
};

// true when the client library opened; the first call opens and initialises it
bool mysql_available();

void mysql_close(st_mysql* mysql);
void mysql_thread_end();
char mysql_thread_init();
st_mysql* mysql_init(st_mysql* mysql);
st_mysql* mysql_real_connect(st_mysql* mysql, char const* host, char const* user, char const* password, char const* database,
                             unsigned int port, char const* socket, unsigned long flags);
int mysql_set_character_set(st_mysql* mysql, char const* charset);
unsigned long mysql_real_escape_string(st_mysql* mysql, char* to, char const* from, unsigned long length);
int mysql_real_query(st_mysql* mysql, char const* query, unsigned long length);
char const* mysql_error(st_mysql* mysql);
unsigned int mysql_field_count(st_mysql* mysql);
st_mysql_res* mysql_store_result(st_mysql* mysql);
unsigned long* mysql_fetch_lengths(st_mysql_res* result);
st_mysql_field* mysql_fetch_fields(st_mysql_res* result);
char** mysql_fetch_row(st_mysql_res* result);
void mysql_data_seek(st_mysql_res* result, unsigned long long offset);
void mysql_free_result(st_mysql_res* result);
unsigned int mysql_num_fields(st_mysql_res* result);
unsigned long long mysql_affected_rows(st_mysql* mysql);
int mysql_options(st_mysql* mysql, mysql_option option, char const* value);
unsigned long long mysql_insert_id(st_mysql* mysql);

} // namespace Tavolen::Sql
