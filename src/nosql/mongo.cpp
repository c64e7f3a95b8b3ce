/*
 * Opens libbson and libmongoc at run time and defines the forwarding functions through which the
 * rest of the program calls them. Two accessor functions each own one library object as a local
 * static, and the macros below tie every wrapper to the accessor of its library and to the symbol
 * it stands for. The first use of an accessor therefore opens the library, and for libmongoc also
 * initialises it, before any function of it can run.
 */
#include "nosql/mongo.h"
#include <stdexcept>

namespace Tavolen::NoSql::Mongo {

namespace {

// The list carries no count; the closing nullptr marks its end and must stay last.
char const* bsonversions[] = {"libbson-1.0.so", "libbson-1.0.so.0", "libbson-1.0.so.0.0.0", nullptr};
char const* mongoversions[] = {"libmongoc-1.0.so", "libmongoc-1.0.so.0", "libmongoc-1.0.so.0.0.0", nullptr};

// A failed opening is not remembered: the next call tries the list again.
BsonLibrary& libbson() {
    // A local static is built by the first caller while concurrent callers wait for it. If the
    // constructor throws, the static stays unbuilt, which is what makes the retry possible.
    static BsonLibrary instance(bsonversions);
    return instance;
}

// Every libmongoc wrapper names this accessor, so none gets the library before the constructor has
// finished mongoc_init.
MongoLibrary& libmongo() {
    static MongoLibrary instance(mongoversions);
    return instance;
}

} // namespace

BsonLibrary::BsonLibrary(char const** names) : Dynamic::Library(names) {
    // Throwing here keeps an unopened library from ever becoming the static instance, so whoever
    // gets a reference from libbson() has an open library.
    if (!valid()) throw std::runtime_error("bson library (libbson-1.0) could not be loaded");
}

MongoLibrary::MongoLibrary(char const** names) : Dynamic::Library(names) {
    if (!valid()) throw std::runtime_error("mongodb library (libmongoc-1.0) could not be loaded");
    // Comes after the check because the symbol can only be looked up in an open library. As part
    // of the constructor of a static object it runs once per successful construction, not once per
    // client.
    Dynamic::Function<void()>(*this, "mongoc_init")();
}

// The body runs before the base class is destroyed, so the library object is still intact when the
// clean-up is called. Clients, collections, cursors and bulk operations must be destroyed before
// this point, since libmongoc may not be used after its clean-up.
MongoLibrary::~MongoLibrary() {
    // a library without its clean-up function is left as it is: the process is ending
    Dynamic::OptionalFunction<void()> cleanup(*this, "mongoc_cleanup");
    if (cleanup) cleanup();
}

bool available() {
    // Not a mere query: it opens both libraries and initialises libmongoc. libmongoc goes first,
    // so when both are absent the error names libmongoc-1.0. A library that does not open shows up
    // as the exception, not as false.
    return libmongo().valid() && libbson().valid();
}

// The accessor is passed by name and turned into a call here. params and args come with their own
// parentheses, which keep their commas from splitting them into further macro arguments.
#define POSTVANE_FORWARD(lib, result, name, symbol, params, args) \
    POSTVANE_DYNAMIC_WRAPPER(lib(), result, name, symbol, params, args)
// Function and symbol share one name, the same as the global function declared in bson.h. An
// unqualified call with a _bson_t argument would find both through argument-dependent lookup and
// be ambiguous, hence the rule to call these qualified.
#define POSTVANE_BSON(result, name, params, args) POSTVANE_FORWARD(libbson, result, name, #name, params, args)
// The two adjacent literals join into one symbol name: client_new looks up "mongoc_client_new".
#define POSTVANE_MONGO(result, name, params, args) POSTVANE_FORWARD(libmongo, result, name, "mongoc_" #name, params, args)

// Each entry must repeat the declaration in mongo.h exactly; with other parameter types it would
// define a separate overload and leave the declared function undefined at link time. The signature
// must also match the library's own, because a lookup by name cannot check types. Ownership
// follows the libraries: text from bson_as_json goes back through bson_free, while bson_iter_utf8
// and bson_iter_binary give pointers into the document being read.
POSTVANE_BSON(void, bson_destroy, (_bson_t* bson), (bson))
POSTVANE_BSON(unsigned int, bson_count_keys, (_bson_t const* bson), (bson))
POSTVANE_BSON(bool, bson_append_date_time, (_bson_t* bson, char const* key, int keyLength, long value), (bson, key, keyLength, value))
POSTVANE_BSON(bool, bson_append_utf8, (_bson_t* bson, char const* key, int keyLength, char const* value, int length),
              (bson, key, keyLength, value, length))
POSTVANE_BSON(bool, bson_append_binary,
              (_bson_t* bson, char const* key, int keyLength, bson_subtype_t subtype, unsigned char const* data, unsigned int length),
              (bson, key, keyLength, subtype, data, length))
POSTVANE_BSON(bool, bson_append_document, (_bson_t* bson, char const* key, int keyLength, _bson_t const* value),
              (bson, key, keyLength, value))
POSTVANE_BSON(bool, bson_append_regex, (_bson_t* bson, char const* key, int keyLength, char const* regex, char const* options),
              (bson, key, keyLength, regex, options))
POSTVANE_BSON(bool, bson_iter_init, (bson_iter_t* iter, _bson_t const* bson), (iter, bson))
POSTVANE_BSON(bool, bson_iter_init_find, (bson_iter_t* iter, _bson_t const* bson, char const* key), (iter, bson, key))
POSTVANE_BSON(bool, bson_iter_next, (bson_iter_t* iter), (iter))
POSTVANE_BSON(char const*, bson_iter_key, (bson_iter_t const* iter), (iter))
POSTVANE_BSON(_bson_value_t const*, bson_iter_value, (bson_iter_t* iter), (iter))
POSTVANE_BSON(bson_type_t, bson_iter_type, (bson_iter_t const* iter), (iter))
POSTVANE_BSON(char const*, bson_iter_utf8, (bson_iter_t const* iter, unsigned int* length), (iter, length))
POSTVANE_BSON(long, bson_iter_int64, (bson_iter_t const* iter), (iter))
POSTVANE_BSON(int, bson_iter_int32, (bson_iter_t const* iter), (iter))
POSTVANE_BSON(void, bson_iter_binary, (bson_iter_t const* iter, bson_subtype_t* subtype, unsigned int* length, unsigned char const** data),
              (iter, subtype, length, data))
POSTVANE_BSON(void, bson_iter_array, (bson_iter_t const* iter, unsigned int* length, unsigned char const** data), (iter, length, data))
POSTVANE_BSON(_bson_t*, bson_new_from_data, (unsigned char const* data, unsigned long length), (data, length))
POSTVANE_BSON(char*, bson_as_json, (_bson_t const* bson, unsigned long* length), (bson, length))
POSTVANE_BSON(void, bson_free, (void* pointer), (pointer))
POSTVANE_BSON(unsigned long, bson_uint32_to_string, (unsigned int value, char const** text, char* buffer, unsigned long size),
              (value, text, buffer, size))
POSTVANE_BSON(bool, bson_append_array, (_bson_t* bson, char const* key, int keyLength, _bson_t const* value), (bson, key, keyLength, value))
POSTVANE_BSON(bool, bson_append_int64, (_bson_t* bson, char const* key, int keyLength, long value), (bson, key, keyLength, value))

POSTVANE_MONGO(_mongoc_client_t*, client_new, (char const* uri), (uri))
POSTVANE_MONGO(void, client_destroy, (_mongoc_client_t* client), (client))
POSTVANE_MONGO(_mongoc_collection_t*, client_get_collection, (_mongoc_client_t* client, char const* database, char const* collection),
               (client, database, collection))
POSTVANE_MONGO(bool, collection_create_index,
               (_mongoc_collection_t* collection, _bson_t const* keys, mongoc_index_opt_t const* options, _bson_error_t* error),
               (collection, keys, options, error))
POSTVANE_MONGO(void, collection_destroy, (_mongoc_collection_t* collection), (collection))
POSTVANE_MONGO(void, index_opt_init, (mongoc_index_opt_t* options), (options))
POSTVANE_MONGO(_mongoc_bulk_operation_t*, collection_create_bulk_operation,
               (_mongoc_collection_t* collection, bool ordered, _mongoc_write_concern_t const* concern), (collection, ordered, concern))
POSTVANE_MONGO(void, bulk_operation_remove, (_mongoc_bulk_operation_t* bulk, _bson_t const* selector), (bulk, selector))
POSTVANE_MONGO(void, bulk_operation_replace_one,
               (_mongoc_bulk_operation_t* bulk, _bson_t const* selector, _bson_t const* document, bool upsert),
               (bulk, selector, document, upsert))
POSTVANE_MONGO(void, bulk_operation_destroy, (_mongoc_bulk_operation_t* bulk), (bulk))
POSTVANE_MONGO(unsigned int, bulk_operation_execute, (_mongoc_bulk_operation_t* bulk, _bson_t* reply, _bson_error_t* error),
               (bulk, reply, error))
POSTVANE_MONGO(_mongoc_cursor_t*, collection_find,
               (_mongoc_collection_t* collection, mongoc_query_flags_t flags, unsigned int skip, unsigned int limit, unsigned int batchSize,
                _bson_t const* query, _bson_t const* fields, _mongoc_read_prefs_t const* prefs),
               (collection, flags, skip, limit, batchSize, query, fields, prefs))
POSTVANE_MONGO(bool, cursor_next, (_mongoc_cursor_t* cursor, _bson_t const** document), (cursor, document))
POSTVANE_MONGO(bool, cursor_error, (_mongoc_cursor_t* cursor, _bson_error_t* error), (cursor, error))
POSTVANE_MONGO(void, cursor_destroy, (_mongoc_cursor_t* cursor), (cursor))
POSTVANE_MONGO(void, bulk_operation_remove_one, (_mongoc_bulk_operation_t* bulk, _bson_t const* selector), (bulk, selector))

} // namespace Tavolen::NoSql::Mongo
