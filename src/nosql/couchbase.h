#pragma once
// libcouchbase (version-2 C interface) and its libev I/O plug-in, opened at run time on
// first use. The library has no Debian package: the types are our own
// declarations of what these calls pass (couchbase/abi.h), and nothing of the library's
// headers is used.
// The functions drop the library's "lcb_" prefix, forward to the library's function and
// return its result unchanged; a missing library or function raises
// std::runtime_error "Method <name> not found ...".

#include "nosql/couchbase/abi.h"

namespace Tavolen::NoSql::Couchbase {

using BootstrapCallback = void (*)(lcb_st*, lcb_error_t);
using GetCallback = void (*)(lcb_st*, void const*, lcb_error_t, lcb_get_resp_t const*);
using StoreCallback = void (*)(lcb_st*, void const*, lcb_storage_t, lcb_error_t, lcb_store_resp_t const*);
using RemoveCallback = void (*)(lcb_st*, void const*, lcb_error_t, lcb_remove_resp_t const*);

// true when the library and then its plug-in opened; never throws on that account
bool available();

lcb_error_t create(lcb_st** instance, lcb_create_st const* options);
void destroy(lcb_st* instance);
void destroy_async(lcb_st* instance, void const* arg);
lcb_error_t connect(lcb_st* instance);
void const* get_cookie(lcb_st* instance);
BootstrapCallback set_bootstrap_callback(lcb_st* instance, BootstrapCallback callback);
GetCallback set_get_callback(lcb_st* instance, GetCallback callback);
StoreCallback set_store_callback(lcb_st* instance, StoreCallback callback);
RemoveCallback set_remove_callback(lcb_st* instance, RemoveCallback callback);
lcb_error_t get(lcb_st* instance, void const* cookie, unsigned long count, lcb_get_cmd_st const* const* commands);
lcb_error_t store(lcb_st* instance, void const* cookie, unsigned long count, lcb_store_cmd_st const* const* commands);
lcb_error_t remove(lcb_st* instance, void const* cookie, unsigned long count, lcb_remove_cmd_st const* const* commands);
char const* strerror(lcb_st* instance, lcb_error_t error);
// from the plug-in
lcb_error_t create_libev_io_opts(int version, lcb_io_opt_st** io, void* loop);
void set_cookie(lcb_st* instance, void const* cookie);

} // namespace Tavolen::NoSql::Couchbase
