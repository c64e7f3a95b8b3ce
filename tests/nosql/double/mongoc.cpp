// A stand-in for the document-store client library, built as "libmongoc-1.0.so" over
// the real libbson and found first through the library path. It keeps documents by
// "_id" in memory (per process), answers "_id" {"$in": [...]} queries (texts match
// exactly; patterns match the id up to its first NUL byte, as C strings), runs bulk
// writes of replace-with-upsert and removals by "_id" or "parent", and records every
// call. Faults are scripted by options in the client address:
//   pvNoClient=1         no client
//   pvIndexRefuse=1      index creation refused
//   pvBulkFail=1         every bulk write fails without a reply
//   pvWriteErrors=I,J    every bulk write fails and lists operations I, J in "writeErrors"
//                        (the others are applied)
//   pvCursorError=N      the N-th query of the client fails
//   pvChunks=missing|repeat|reverse
//                        chunk query answers lose their last chunk, repeat their first
//                        in place of the last, or come in reverse order
// pv_mongo_* functions let a test look inside and seed documents.
#include <mongoc/mongoc.h>
// (pointers to the aligned document type in containers lose nothing but the alignment note)
#pragma GCC diagnostic ignored "-Wignored-attributes"
#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Not recursive: an entry point takes it once and then calls helpers such as note() and clear(),
// which must not take it again or the thread would deadlock.
std::mutex lock;
// Owns its documents: each pointer is freed with bson_destroy before it is overwritten or erased.
// Being ordered, it hands query answers out by the bytes of the id, so a chunk fault hits a
// predictable document.
std::map<std::string, bson_t*> documents;
std::vector<std::string> calls;
// Backs the pointer that pv_mongo_calls() returns, so that text lasts only until the next call of
// it.
std::string callText;

void note(std::string const& call) { calls.push_back(call); }

// A missing field and a field of another type both give an empty text; where absent and empty must
// differ, has() is asked first.
std::string text(bson_t const* document, char const* name) {
    bson_iter_t iterator;
    if (!bson_iter_init_find(&iterator, document, name)) return {};
    if (BSON_ITER_HOLDS_UTF8(&iterator)) {
        uint32_t length = 0;
        char const* data = bson_iter_utf8(&iterator, &length);
        return std::string(data, length);
    }
    return {};
}

bool has(bson_t const* document, char const* name) {
    bson_iter_t iterator;
    return bson_iter_init_find(&iterator, document, name);
}

void clear() {
    for (auto& entry : documents) bson_destroy(entry.second);
    documents.clear();
}

// The name includes its "=", and the value runs to the next "&": "pvCursorError=" in
// "x?pvCursorError=2&pvChunks=repeat" gives "2". An absent option gives an empty text.
std::string option(std::string const& uri, char const* name) {
    auto at = uri.find(name);
    if (at == std::string::npos) return {};
    auto start = at + std::strlen(name);
    // Without a further "&" find() gives npos, and npos - start is still no less than what
    // remains, so substr() takes the rest.
    return uri.substr(start, uri.find('&', start) - start);
}

// Frees the remaining documents when the library's statics go. It must stay declared after the
// map: statics are destroyed in reverse order, and clear() needs the map alive.
struct Unload {
    ~Unload() { clear(); }
} unload;

} // namespace

struct _mongoc_client_t {
    std::string uri;
    int queries = 0;
};

// Borrows the client, which must outlive it, because finds and bulk writes read the fault options
// from the client's address.
struct _mongoc_collection_t {
    mongoc_client_t* client;
};

// The selector and the document are copies owned by the operation until the bulk is destroyed;
// removals have a null document.
struct Operation {
    enum Kind { replace, removeOne, removeMany } kind;
    bson_t* selector;
    bson_t* document;
    bool upsert;
};

struct _mongoc_bulk_operation_t {
    mongoc_collection_t* collection;
    std::vector<Operation> operations;
};

// Holds its own copies of the matches, so later writes to the store do not change an answer
// already being read.
struct _mongoc_cursor_t {
    std::vector<bson_t*> found;
    std::size_t position = 0;
    bool failed = false;
};

extern "C" {

void pv_mongo_reset() {
    std::lock_guard<std::mutex> guard(lock);
    clear();
    calls.clear();
}

// the calls recorded so far, one a line
char const* pv_mongo_calls() {
    std::lock_guard<std::mutex> guard(lock);
    callText.clear();
    for (auto const& call : calls) callText += call + "\n";
    return callText.c_str();
}

void pv_mongo_put(uint8_t const* data, size_t length) {
    bson_t* document = bson_new_from_data(data, length);
    std::lock_guard<std::mutex> guard(lock);
    std::string id = text(document, "_id");
    // The old document is freed first, or overwriting its pointer would leak it.
    if (documents.count(id)) bson_destroy(documents[id]);
    documents[id] = document;
}

// a stored document's bytes (valid until the next change), or null
uint8_t const* pv_mongo_get(char const* id, size_t idLength, size_t* length) {
    std::lock_guard<std::mutex> guard(lock);
    auto found = documents.find(std::string(id, idLength));
    if (found == documents.end()) return nullptr;
    *length = found->second->len;
    return bson_get_data(found->second);
}

size_t pv_mongo_count() {
    std::lock_guard<std::mutex> guard(lock);
    return documents.size();
}

void mongoc_init() { note("init"); }
void mongoc_cleanup() {}

mongoc_client_t* mongoc_client_new(char const* uri) {
    std::lock_guard<std::mutex> guard(lock);
    note(std::string("client ") + uri);
    // Checked after the call is noted, so a test still sees the attempt that got no client.
    if (option(uri, "pvNoClient=") == "1") return nullptr;
    auto* client = new mongoc_client_t;
    client->uri = uri;
    return client;
}

void mongoc_client_destroy(mongoc_client_t* client) { delete client; }

// The two names are only recorded: all collections share the one map, so what is written through
// one is found through another.
mongoc_collection_t* mongoc_client_get_collection(mongoc_client_t* client, char const* database, char const* name) {
    std::lock_guard<std::mutex> guard(lock);
    note(std::string("collection ") + database + " " + name);
    return new mongoc_collection_t{client};
}

void mongoc_collection_destroy(mongoc_collection_t* collection) { delete collection; }

void mongoc_index_opt_init(mongoc_index_opt_t* options) {
    std::memset(options, 0, sizeof *options);
    options->is_initialized = true;
    options->expire_after_seconds = -1;
}

// No index is built. The call is recorded with its options, and finds hide expired documents
// whether or not this was called or refused.
bool mongoc_collection_create_index(mongoc_collection_t* collection, bson_t const* keys, mongoc_index_opt_t const* opt,
                                    bson_error_t* error) {
    std::lock_guard<std::mutex> guard(lock);
    std::ostringstream call;
    call << "index " << (opt->name ? opt->name : "(none)") << " sparse=" << opt->sparse
         << " expireAfterSeconds=" << opt->expire_after_seconds << " keys=";
    bson_iter_t iterator;
    bson_iter_init(&iterator, keys);
    // The type is written beside the value because bson_iter_as_int64 converts other numbers too:
    // a 64-bit 1 shows as "expire:int64 1", a 32-bit 1 as "expire:other 1".
    while (bson_iter_next(&iterator))
        call << bson_iter_key(&iterator) << ":" << (BSON_ITER_HOLDS_INT64(&iterator) ? "int64 " : "other ")
             << bson_iter_as_int64(&iterator);
    note(call.str());
    if (option(collection->client->uri, "pvIndexRefuse=") == "1") {
        bson_set_error(error, 1, 2, "index refused by the test server");
        return false;
    }
    return true;
}

// The ordered flag and the write concern are only recorded; execution goes through the operations
// in the order they were added and passes over failing ones either way.
mongoc_bulk_operation_t* mongoc_collection_create_bulk_operation(mongoc_collection_t* collection, bool ordered,
                                                                 mongoc_write_concern_t const* concern) {
    std::lock_guard<std::mutex> guard(lock);
    note(std::string("bulk ordered=") + (ordered ? "1" : "0") + " concern=" + (concern ? "set" : "none"));
    return new mongoc_bulk_operation_t{collection, {}};
}

void mongoc_bulk_operation_replace_one(mongoc_bulk_operation_t* bulk, bson_t const* selector, bson_t const* document,
                                       bool upsert) {
    // Copied, so the caller may free or reuse both documents as soon as this returns.
    bulk->operations.push_back({Operation::replace, bson_copy(selector), bson_copy(document), upsert});
}

void mongoc_bulk_operation_remove_one(mongoc_bulk_operation_t* bulk, bson_t const* selector) {
    bulk->operations.push_back({Operation::removeOne, bson_copy(selector), nullptr, false});
}

void mongoc_bulk_operation_remove(mongoc_bulk_operation_t* bulk, bson_t const* selector) {
    bulk->operations.push_back({Operation::removeMany, bson_copy(selector), nullptr, false});
}

// Returns 1 when all went through and 0 on failure, with the error set. Nothing reaches the store
// before this call; adding operations only queues them.
uint32_t mongoc_bulk_operation_execute(mongoc_bulk_operation_t* bulk, bson_t* reply, bson_error_t* error) {
    std::lock_guard<std::mutex> guard(lock);
    std::string const& uri = bulk->collection->client->uri;
    // Done before any return, so the caller can destroy the reply after a failure as well.
    bson_init(reply);
    std::ostringstream call;
    call << "execute " << bulk->operations.size();
    for (auto const& operation : bulk->operations)
        call << (operation.kind == Operation::replace ? (operation.upsert ? " upsert:" : " replace:")
                 : operation.kind == Operation::removeOne ? " remove-id:" : " remove-parent:")
             << text(operation.selector, operation.kind == Operation::removeMany ? "parent" : "_id");
    note(call.str());
    // Leaves before any operation is applied and with an empty reply, so the caller learns nothing
    // about single operations.
    if (option(uri, "pvBulkFail=") == "1") {
        bson_set_error(error, 1, 3, "bulk write refused by the test server");
        return 0;
    }
    // A set, so repeated indexes count once and "writeErrors" comes out in ascending order.
    std::set<std::size_t> failing;
    std::string listed = option(uri, "pvWriteErrors=");
    // For "0,2": at 0 reads 0 and finds the comma at 1, at 2 reads 2 and finds none, so at becomes
    // 3, the size, and the loop ends. An absent option skips the loop.
    for (std::size_t at = 0; at < listed.size();) {
        failing.insert(std::strtoul(listed.c_str() + at, nullptr, 10));
        auto comma = listed.find(',', at);
        at = comma == std::string::npos ? listed.size() : comma + 1;
    }
    for (std::size_t i = 0; i < bulk->operations.size(); ++i) {
        if (failing.count(i)) continue;
        auto const& operation = bulk->operations[i];
        if (operation.kind == Operation::replace) {
            std::string id = text(operation.selector, "_id");
            // An existing document is freed and replaced; a missing one is added only by an
            // upsert. The key is the selector's "_id", not the one inside the new document.
            if (documents.count(id)) bson_destroy(documents[id]);
            else if (!operation.upsert) continue;
            documents[id] = bson_copy(operation.document);
        } else if (operation.kind == Operation::removeOne) {
            auto found = documents.find(text(operation.selector, "_id"));
            if (found != documents.end()) {
                bson_destroy(found->second);
                documents.erase(found);
            }
        } else {
            std::string parent = text(operation.selector, "parent");
            for (auto it = documents.begin(); it != documents.end();) {
                // has() is needed because text() is empty for a missing field: a selector with an
                // empty parent would otherwise remove the documents that have no parent at all.
                if (has(it->second, "parent") && text(it->second, "parent") == parent) {
                    bson_destroy(it->second);
                    it = documents.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }
    if (failing.empty()) return 1;
    // Built inside the reply's own buffer, so each begin needs its end, innermost first, before
    // the outer document is used again.
    bson_t errors;
    bson_append_array_begin(reply, "writeErrors", -1, &errors);
    int n = 0;
    for (std::size_t index : failing) {
        bson_t entry;
        // BSON arrays are keyed "0", "1" and so on. With pvWriteErrors=1,3 entry "0" carries index
        // 1 and entry "1" carries index 3.
        std::string name = std::to_string(n++);
        bson_append_document_begin(&errors, name.c_str(), -1, &entry);
        BSON_APPEND_INT32(&entry, "index", static_cast<int32_t>(index));
        BSON_APPEND_INT32(&entry, "code", 11000);
        BSON_APPEND_UTF8(&entry, "errmsg", "duplicate key");
        bson_append_document_end(&errors, &entry);
    }
    bson_append_array_end(reply, &errors);
    bson_set_error(error, 1, 4, "write errors");
    return 0;
}

void mongoc_bulk_operation_destroy(mongoc_bulk_operation_t* bulk) {
    for (auto& operation : bulk->operations) {
        bson_destroy(operation.selector);
        if (operation.document) bson_destroy(operation.document);
    }
    delete bulk;
}

// Matches at once and keeps copies in the cursor. Flags, skip, limit, batch size, fields and
// preferences are only recorded: they neither trim the answer nor shorten its documents.
mongoc_cursor_t* mongoc_collection_find(mongoc_collection_t* collection, mongoc_query_flags_t flags, uint32_t skip,
                                        uint32_t limit, uint32_t batch_size, bson_t const* query, bson_t const* fields,
                                        mongoc_read_prefs_t const* prefs) {
    std::lock_guard<std::mutex> guard(lock);
    auto* cursor = new mongoc_cursor_t;
    mongoc_client_t* client = collection->client;
    // Counted from 1 and before any failure, so failed queries count too; an absent pvCursorError
    // reads as 0 and matches none.
    int number = ++client->queries;
    // the "$in" list: texts and patterns
    std::vector<std::string> exact;
    std::vector<std::regex> patterns;
    bson_iter_t iterator, in, element;
    // A query of any other shape, such as a plain text "_id", leaves both lists empty and so finds
    // nothing.
    if (bson_iter_init_find(&iterator, query, "_id") && BSON_ITER_HOLDS_DOCUMENT(&iterator) &&
        bson_iter_recurse(&iterator, &in) && bson_iter_find(&in, "$in") && BSON_ITER_HOLDS_ARRAY(&in) &&
        bson_iter_recurse(&in, &element)) {
        while (bson_iter_next(&element)) {
            if (BSON_ITER_HOLDS_UTF8(&element)) {
                uint32_t length = 0;
                char const* data = bson_iter_utf8(&element, &length);
                exact.emplace_back(data, length);
            } else if (BSON_ITER_HOLDS_REGEX(&element)) {
                char const* options = nullptr;
                patterns.emplace_back(bson_iter_regex(&element, &options));
            }
        }
    }
    std::ostringstream call;
    call << "find flags=" << int(flags) << " skip=" << skip << " limit=" << limit << " batch=" << batch_size
         << " fields=" << (fields ? "set" : "none") << " prefs=" << (prefs ? "set" : "none") << " ids=" << exact.size()
         << " patterns=" << patterns.size();
    note(call.str());
    if (std::atoi(option(client->uri, "pvCursorError=").c_str()) == number) {
        // The caller still gets a cursor; the failure shows only when it is read and asked for its
        // error.
        cursor->failed = true;
        return cursor;
    }
    std::set<std::string> wanted(exact.begin(), exact.end());
    bool chunks = false;
    // the time-to-live index: gone one second after "expire"
    int64_t now = static_cast<int64_t>(time(nullptr)) * 1000;
    for (auto const& entry : documents) {
        bson_iter_t expire;
        // Both sides are milliseconds: an expire of 5000 is still found at 5000 and hidden from
        // 6000 on. Hidden documents stay in the map, so pv_mongo_count() still counts them.
        if (bson_iter_init_find(&expire, entry.second, "expire") && BSON_ITER_HOLDS_DATE_TIME(&expire) &&
            bson_iter_date_time(&expire) + 1000 <= now)
            continue;
        bool match = wanted.count(entry.first) != 0;
        std::string cString = entry.first.substr(0, entry.first.find('\0'));
        // A search, not a full match: a pattern without its own anchors also matches in the middle
        // of an id.
        for (auto const& pattern : patterns) match = match || std::regex_search(cString, pattern);
        if (!match) continue;
        cursor->found.push_back(bson_copy(entry.second));
        chunks = chunks || has(entry.second, "parent");
    }
    std::string fault = option(client->uri, "pvChunks=");
    // One match with a parent is enough to apply the fault to the whole answer.
    if (chunks && !cursor->found.empty()) {
        if (fault == "missing") {
            bson_destroy(cursor->found.back());
            cursor->found.pop_back();
        } else if (fault == "repeat" && cursor->found.size() > 1) {
            bson_destroy(cursor->found.back());
            cursor->found.back() = bson_copy(cursor->found.front());
        } else if (fault == "reverse") {
            std::reverse(cursor->found.begin(), cursor->found.end());
        }
    }
    return cursor;
}

// The document stays the cursor's and is valid until the cursor is destroyed. False means the end
// or a failure; mongoc_cursor_error() tells which.
bool mongoc_cursor_next(mongoc_cursor_t* cursor, bson_t const** document) {
    if (cursor->failed || cursor->position >= cursor->found.size()) return false;
    *document = cursor->found[cursor->position++];
    return true;
}

bool mongoc_cursor_error(mongoc_cursor_t* cursor, bson_error_t* error) {
    if (!cursor->failed) return false;
    bson_set_error(error, 1, 5, "cursor failed on the test server");
    return true;
}

void mongoc_cursor_destroy(mongoc_cursor_t* cursor) {
    for (bson_t* document : cursor->found) bson_destroy(document);
    delete cursor;
}

} // extern "C"
