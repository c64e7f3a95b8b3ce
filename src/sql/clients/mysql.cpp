/*
 * Binds the MySQL client functions at run time instead of at link time. The forwarding functions
 * and mysql_available() share the one MysqlLibrary held by library(), whose constructor
 * initialises the client and whose destructor ends it. The functions keep no state of their own,
 * so handles and results belong to the caller as with the C library.
 */
#include "sql/clients/mysql.h"

namespace Tavolen::Sql {

namespace {

// the version-20 files before whatever the unversioned name points at; the MariaDB
// client library of Debian 12 last
char const* versions[] = {
    "libmysqlclient.so.20", "libmysqlclient.so.20.3", "libmysqlclient.so.20.3.6", "libmysqlclient.so.20.3.5",
    "libmysqlclient.so.20.3.4", "libmysqlclient.so.20.3.3", "libmysqlclient.so.20.3.2", "libmysqlclient.so.20.3.1",
    "libmysqlclient.so.20.2", "libmysqlclient.so.20.2.1",
    "libmysqlclient_r.so", "libmysqlclient_r.so.18", "libmysqlclient_r.so.18.1", "libmysqlclient_r.so.18.1.0",
    "libmysqlclient_r.so.18.0", "libmysqlclient_r.so.18.0.0", "libmysqlclient_r.so.17", "libmysqlclient_r.so.17.0",
    "libmysqlclient_r.so.17.0.0", "libmysqlclient_r.so.16", "libmysqlclient_r.so.16.0", "libmysqlclient_r.so.16.0.0",
    "libmysqlclient.so", "libmariadb.so.3",
    nullptr,
};

// Constructed on the first call; other threads calling meanwhile wait until the constructor is
// through. If it throws, the next call constructs the object anew.
MysqlLibrary& library() {
    static MysqlLibrary instance(versions);
    return instance;
}

} // namespace

MysqlLibrary::MysqlLibrary(char const** names) : Dynamic::Library(names) {
    if (!valid()) return;
    // Done inside the constructor of the static, so that no forwarded call can run before the
    // initialisation and no two threads initialise at once. The arguments pass no options.
    Dynamic::Function<int(int, char**, char**)>(*this, "mysql_server_init")(0, nullptr, nullptr);
}

MysqlLibrary::~MysqlLibrary() {
    if (!valid()) return;
    // a library without its clean-up function is left as it is: the process is ending
    Dynamic::OptionalFunction<void()> end(*this, "mysql_server_end");
    // The lookup is optional because an exception leaving a destructor would terminate the
    // process. The call is made here while the base class, and with it the opened library, still
    // exists.
    if (end) end();
}

bool mysql_available() {
    return library().valid();
}

// The name serves twice: as the C++ function and, through #name, as the symbol to look up. The
// parentheses keep params and args one macro argument each, whatever commas they contain; args
// must repeat the parameter names in order.
#define POSTVANE_FORWARD(result, name, params, args) POSTVANE_DYNAMIC_WRAPPER(library(), result, name, #name, params, args)

// The compiler does not compare these signatures with the library's, so a wrong type here would go
// unnoticed until the call.
POSTVANE_FORWARD(void, mysql_close, (st_mysql* mysql), (mysql))
POSTVANE_FORWARD(void, mysql_thread_end, (), ())
POSTVANE_FORWARD(char, mysql_thread_init, (), ())
POSTVANE_FORWARD(st_mysql*, mysql_init, (st_mysql* mysql), (mysql))
POSTVANE_FORWARD(st_mysql*, mysql_real_connect,
                 (st_mysql* mysql, char const* host, char const* user, char const* password, char const* database, unsigned int port,
                  char const* socket, unsigned long flags),
                 (mysql, host, user, password, database, port, socket, flags))
POSTVANE_FORWARD(int, mysql_set_character_set, (st_mysql* mysql, char const* charset), (mysql, charset))
POSTVANE_FORWARD(unsigned long, mysql_real_escape_string, (st_mysql* mysql, char* to, char const* from, unsigned long length),
                 (mysql, to, from, length))
POSTVANE_FORWARD(int, mysql_real_query, (st_mysql* mysql, char const* query, unsigned long length), (mysql, query, length))
POSTVANE_FORWARD(char const*, mysql_error, (st_mysql* mysql), (mysql))
POSTVANE_FORWARD(unsigned int, mysql_field_count, (st_mysql* mysql), (mysql))
POSTVANE_FORWARD(st_mysql_res*, mysql_store_result, (st_mysql* mysql), (mysql))
POSTVANE_FORWARD(unsigned long*, mysql_fetch_lengths, (st_mysql_res* result), (result))
POSTVANE_FORWARD(st_mysql_field*, mysql_fetch_fields, (st_mysql_res* result), (result))
POSTVANE_FORWARD(char**, mysql_fetch_row, (st_mysql_res* result), (result))
POSTVANE_FORWARD(void, mysql_data_seek, (st_mysql_res* result, unsigned long long offset), (result, offset))
POSTVANE_FORWARD(void, mysql_free_result, (st_mysql_res* result), (result))
POSTVANE_FORWARD(unsigned int, mysql_num_fields, (st_mysql_res* result), (result))
POSTVANE_FORWARD(unsigned long long, mysql_affected_rows, (st_mysql* mysql), (mysql))
POSTVANE_FORWARD(int, mysql_options, (st_mysql* mysql, mysql_option option, char const* value), (mysql, option, value))
POSTVANE_FORWARD(unsigned long long, mysql_insert_id, (st_mysql* mysql), (mysql))

} // namespace Tavolen::Sql
