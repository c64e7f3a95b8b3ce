#include "nosql/couchbase.h"
#include "dynamic/library.h"

namespace Tavolen::NoSql::Couchbase {

namespace {

// the unversioned, major and minor names, then the patch levels, highest first
char const* versions[] = {
    "libcouchbase.so", "libcouchbase.so.2", "libcouchbase.so.2.0", "libcouchbase.so.2.0.54",
    "libcouchbase.so.2.0.53", "libcouchbase.so.2.0.52", "libcouchbase.so.2.0.51", "libcouchbase.so.2.0.50",
    "libcouchbase.so.2.0.49", "libcouchbase.so.2.0.48", "libcouchbase.so.2.0.47", "libcouchbase.so.2.0.46",
    "libcouchbase.so.2.0.45", "libcouchbase.so.2.0.44", "libcouchbase.so.2.0.43", "libcouchbase.so.2.0.42",
    "libcouchbase.so.2.0.41", "libcouchbase.so.2.0.40", "libcouchbase.so.2.0.39", "libcouchbase.so.2.0.38",
    "libcouchbase.so.2.0.37", "libcouchbase.so.2.0.36", "libcouchbase.so.2.0.35", "libcouchbase.so.2.0.34",
    "libcouchbase.so.2.0.33", "libcouchbase.so.2.0.32", "libcouchbase.so.2.0.31", "libcouchbase.so.2.0.30",
    "libcouchbase.so.2.0.29", "libcouchbase.so.2.0.28", "libcouchbase.so.2.0.27", "libcouchbase.so.2.0.26",
    "libcouchbase.so.2.0.25", "libcouchbase.so.2.0.24", "libcouchbase.so.2.0.23", "libcouchbase.so.2.0.22",
    "libcouchbase.so.2.0.21", "libcouchbase.so.2.0.20", "libcouchbase.so.2.0.19", "libcouchbase.so.2.0.18",
    "libcouchbase.so.2.0.17", "libcouchbase.so.2.0.16", "libcouchbase.so.2.0.15", "libcouchbase.so.2.0.14",
    "libcouchbase.so.2.0.13", "libcouchbase.so.2.0.12", "libcouchbase.so.2.0.11", "libcouchbase.so.2.0.10",
    "libcouchbase.so.2.0.9", "libcouchbase.so.2.0.8", "libcouchbase.so.2.0.7", "libcouchbase.so.2.0.6",
    "libcouchbase.so.2.0.5", "libcouchbase.so.2.0.4", "libcouchbase.so.2.0.3", "libcouchbase.so.2.0.2",
    "libcouchbase.so.2.0.1", "libcouchbase.so.2.0.0",
    nullptr,
};

char const* libevVersions[] = {"libcouchbase_libev.so", nullptr};

Dynamic::Library& lib() {
    static Dynamic::Library instance(versions);
    return instance;
}

Dynamic::Library& libev() {
    static Dynamic::Library instance(libevVersions);
    return instance;
}

} // namespace

bool available() {
    return lib().valid() && libev().valid();
}

#define POSTVANE_FORWARD(library, result, name, params, args) \
    POSTVANE_DYNAMIC_WRAPPER(library(), result, name, "lcb_" #name, params, args)

POSTVANE_FORWARD(lib, lcb_error_t, create, (lcb_st** instance, lcb_create_st const* options), (instance, options))
POSTVANE_FORWARD(lib, void, destroy, (lcb_st* instance), (instance))
POSTVANE_FORWARD(lib, void, destroy_async, (lcb_st* instance, void const* arg), (instance, arg))
POSTVANE_FORWARD(lib, lcb_error_t, connect, (lcb_st* instance), (instance))
POSTVANE_FORWARD(lib, void const*, get_cookie, (lcb_st* instance), (instance))
POSTVANE_FORWARD(lib, BootstrapCallback, set_bootstrap_callback, (lcb_st* instance, BootstrapCallback callback), (instance, callback))
POSTVANE_FORWARD(lib, GetCallback, set_get_callback, (lcb_st* instance, GetCallback callback), (instance, callback))
POSTVANE_FORWARD(lib, StoreCallback, set_store_callback, (lcb_st* instance, StoreCallback callback), (instance, callback))
POSTVANE_FORWARD(lib, RemoveCallback, set_remove_callback, (lcb_st* instance, RemoveCallback callback), (instance, callback))
POSTVANE_FORWARD(lib, lcb_error_t, get, (lcb_st* instance, void const* cookie, unsigned long count, lcb_get_cmd_st const* const* commands),
                 (instance, cookie, count, commands))
POSTVANE_FORWARD(lib, lcb_error_t, store,
                 (lcb_st* instance, void const* cookie, unsigned long count, lcb_store_cmd_st const* const* commands),
                 (instance, cookie, count, commands))
POSTVANE_FORWARD(lib, lcb_error_t, remove,
                 (lcb_st* instance, void const* cookie, unsigned long count, lcb_remove_cmd_st const* const* commands),
                 (instance, cookie, count, commands))
POSTVANE_FORWARD(lib, char const*, strerror, (lcb_st* instance, lcb_error_t error), (instance, error))
POSTVANE_FORWARD(libev, lcb_error_t, create_libev_io_opts, (int version, lcb_io_opt_st** io, void* loop), (version, io, loop))
POSTVANE_FORWARD(lib, void, set_cookie, (lcb_st* instance, void const* cookie), (instance, cookie))

} // namespace Tavolen::NoSql::Couchbase
