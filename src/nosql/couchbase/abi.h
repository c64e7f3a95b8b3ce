/* The structures that the Couchbase client library (version-2 C interface) and its
 * libev I/O plug-in take and give: creation options in their version-3 form, the get,
 * store and remove commands in their version-0 form, and the three responses. The
 * library has no package here, so these are our own declarations of its layout; the
 * store binding and the test double of the library both use this header, which is C so
 * that the double can be plain C. */
#ifndef POSTVANE_NOSQL_COUCHBASE_ABI_H
#define POSTVANE_NOSQL_COUCHBASE_ABI_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
namespace Tavolen::NoSql::Couchbase {
#endif

/* status codes (0 is success) and storage operations */
typedef int lcb_error_t;
typedef int lcb_storage_t;
/* store whether or not the key exists */
#define PV_LCB_SET 3

struct lcb_st;
struct lcb_io_opt_st;

/* version 3 of the creation options */
struct lcb_create_st3 {
    const char* connstr;
    const char* username;
    const char* passwd;
    void* pad_bucket;
    struct lcb_io_opt_st* io;
    int type; /* 0: a bucket */
};

struct lcb_create_st {
    int version;
    union {
        struct lcb_create_st3 v3;
        /* the largest of the older forms */
        void* pad[8];
    } v;
};

struct lcb_get_cmdv0 {
    const void* key;
    size_t nkey;
    time_t exptime;
    int lock;
    const void* hashkey;
    size_t nhashkey;
};

struct lcb_get_cmd_st {
    int version;
    union {
        struct lcb_get_cmdv0 v0;
    } v;
};

struct lcb_store_cmdv0 {
    const void* key;
    size_t nkey;
    const void* bytes;
    size_t nbytes;
    uint32_t flags;
    uint64_t cas;
    uint8_t datatype;
    time_t exptime;
    lcb_storage_t operation;
    const void* hashkey;
    size_t nhashkey;
};

struct lcb_store_cmd_st {
    int version;
    union {
        struct lcb_store_cmdv0 v0;
    } v;
};

struct lcb_remove_cmdv0 {
    const void* key;
    size_t nkey;
    uint64_t cas;
    const void* hashkey;
    size_t nhashkey;
};

struct lcb_remove_cmd_st {
    int version;
    union {
        struct lcb_remove_cmdv0 v0;
    } v;
};

struct lcb_get_resp_t {
    int version;
    union {
        struct {
            const void* key;
            size_t nkey;
            const void* bytes;
            size_t nbytes;
            uint32_t flags;
            uint64_t cas;
            uint8_t datatype;
        } v0;
    } v;
};

struct lcb_store_resp_t {
    int version;
    union {
        struct {
            const void* key;
            size_t nkey;
            uint64_t cas;
            const void* mutation_token;
        } v0;
    } v;
};

struct lcb_remove_resp_t {
    int version;
    union {
        struct {
            const void* key;
            size_t nkey;
            uint64_t cas;
            const void* mutation_token;
        } v0;
    } v;
};

#ifdef __cplusplus
} /* namespace Tavolen::NoSql::Couchbase */
#endif

#endif
