#pragma once
// libbson and libmongoc, opened at run time on first use. The libbson functions carry
// the library's own names, the libmongoc ones drop their "mongoc_" prefix; each
// forwards to the library's function and returns its result unchanged. Call them
// qualified (Tavolen::NoSql::Mongo::...).
#include <bson/bson.h>
#include <mongoc/mongoc.h>
#include "dynamic/library.h"

namespace Tavolen::NoSql::Mongo {

// libbson; building it throws when no file of its list opens
class BsonLibrary : public Dynamic::Library {
public:
    explicit BsonLibrary(char const** names);
};

// libmongoc, initialised once when it opens and cleaned up at process exit; building
// it throws when no file of its list opens
class MongoLibrary : public Dynamic::Library {
public:
    explicit MongoLibrary(char const** names);
    ~MongoLibrary() override;
};

// true when both libraries opened; throws the error of the first that cannot be opened
bool available();

// libbson
void bson_destroy(_bson_t* bson);
unsigned int bson_count_keys(_bson_t const* bson);
bool bson_append_date_time(_bson_t* bson, char const* key, int keyLength, long value);
bool bson_append_utf8(_bson_t* bson, char const* key, int keyLength, char const* value, int length);
bool bson_append_binary(_bson_t* bson, char const* key, int keyLength, bson_subtype_t subtype, unsigned char const* data,
                        unsigned int length);
bool bson_append_document(_bson_t* bson, char const* key, int keyLength, _bson_t const* value);
bool bson_append_regex(_bson_t* bson, char const* key, int keyLength, char const* regex, char const* options);
bool bson_iter_init(bson_iter_t* iter, _bson_t const* bson);
bool bson_iter_init_find(bson_iter_t* iter, _bson_t const* bson, char const* key);
bool bson_iter_next(bson_iter_t* iter);
char const* bson_iter_key(bson_iter_t const* iter);
_bson_value_t const* bson_iter_value(bson_iter_t* iter);
bson_type_t bson_iter_type(bson_iter_t const* iter);
char const* bson_iter_utf8(bson_iter_t const* iter, unsigned int* length);
long bson_iter_int64(bson_iter_t const* iter);
int bson_iter_int32(bson_iter_t const* iter);
void bson_iter_binary(bson_iter_t const* iter, bson_subtype_t* subtype, unsigned int* length, unsigned char const** data);
void bson_iter_array(bson_iter_t const* iter, unsigned int* length, unsigned char const** data);
_bson_t* bson_new_from_data(unsigned char const* data, unsigned long length);
char* bson_as_json(_bson_t const* bson, unsigned long* length);
void bson_free(void* pointer);
unsigned long bson_uint32_to_string(unsigned int value, char const** text, char* buffer, unsigned long size);
bool bson_append_array(_bson_t* bson, char const* key, int keyLength, _bson_t const* value);
bool bson_append_int64(_bson_t* bson, char const* key, int keyLength, long value);

// libmongoc
_mongoc_client_t* client_new(char const* uri);
void client_destroy(_mongoc_client_t* client);
_mongoc_collection_t* client_get_collection(_mongoc_client_t* client, char const* database, char const* collection);
bool collection_create_index(_mongoc_collection_t* collection, _bson_t const* keys, mongoc_index_opt_t const* options, _bson_error_t* error);
void collection_destroy(_mongoc_collection_t* collection);
void index_opt_init(mongoc_index_opt_t* options);
_mongoc_bulk_operation_t* collection_create_bulk_operation(_mongoc_collection_t* collection, bool ordered,
                                                           _mongoc_write_concern_t const* concern);
void bulk_operation_remove(_mongoc_bulk_operation_t* bulk, _bson_t const* selector);
void bulk_operation_replace_one(_mongoc_bulk_operation_t* bulk, _bson_t const* selector, _bson_t const* document, bool upsert);
void bulk_operation_destroy(_mongoc_bulk_operation_t* bulk);
unsigned int bulk_operation_execute(_mongoc_bulk_operation_t* bulk, _bson_t* reply, _bson_error_t* error);
_mongoc_cursor_t* collection_find(_mongoc_collection_t* collection, mongoc_query_flags_t flags, unsigned int skip, unsigned int limit,
                                  unsigned int batchSize, _bson_t const* query, _bson_t const* fields, _mongoc_read_prefs_t const* prefs);
bool cursor_next(_mongoc_cursor_t* cursor, _bson_t const** document);
bool cursor_error(_mongoc_cursor_t* cursor, _bson_error_t* error);
void cursor_destroy(_mongoc_cursor_t* cursor);
void bulk_operation_remove_one(_mongoc_bulk_operation_t* bulk, _bson_t const* selector);

} // namespace Tavolen::NoSql::Mongo
