/*
 * Parses the store address, opens the collection and gathers writes and reads until a flush.
 * Connection puts stores and removals into one BulkOperation and gets into a list of
 * FetchOperation objects; both do their work and call their handlers when destroyed, so resetting
 * or popping them is what talks to the server. A value larger than chunkSize becomes chunk
 * documents plus a parent, with a ChunkHandler folding their reports into one answer. When a
 * bulk's set or remove returns false it has not kept the handler, and the caller must try another
 * bulk or answer.
 */
#include "nosql/mongo/store.h"
#include <cstring>
#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <stdexcept>
#include "base/toolbox/uniquekey.h"
#include "nosql/mongo/fetch.h"

namespace Tavolen::NoSql::Mongo {

namespace {

// the number after an option name, read like strtol; nothing when the option is absent
bool option(std::string const& options, char const* name, long long& value) {
    // The name is passed with its equals sign, and the number ends at the first character that is
    // no digit: "readAttempts=3&x=1" gives 3. Text without a leading number gives 0.
    auto at = options.find(name);
    if (at == std::string::npos) return false;
    value = std::strtoll(options.c_str() + at + std::char_traits<char>::length(name), nullptr, 10);
    return true;
}

std::int64_t nowMilliseconds() { return milliseconds(static_cast<std::int64_t>(std::time(nullptr))); }

} // namespace

// Turns 5 into 5000. A product that does not fit is held at the largest or smallest 64-bit value,
// so a far expiry does not wrap round into the past.
std::int64_t milliseconds(std::int64_t seconds) {
    std::int64_t result;
    if (__builtin_mul_overflow(seconds, 1000, &result))
        return seconds > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return result;
}

Address::Address(std::string const& address) {
    auto scheme = address.find("://");
    if (scheme == std::string::npos) throw std::runtime_error("invalid mongodb address: :// separator missing");
    // Adding 3 steps over "://", so its slashes are not taken for the one before the database.
    auto database = address.find('/', scheme + 3);
    if (database == std::string::npos) throw std::runtime_error("invalid mongodb address: no database specified");
    auto collection = address.find('/', database + 1);
    if (collection == std::string::npos) throw std::runtime_error("invalid mongodb address: no collection specified");
    client_ = address.substr(0, collection);
    database_ = address.substr(database + 1, collection - database - 1);
    auto query = address.find('?', collection);
    std::string options = query == std::string::npos ? std::string() : address.substr(query);
    collection_ = address.substr(collection + 1, query == std::string::npos ? std::string::npos : query - collection - 1);
    // a store that stops answering fails its call within seconds (the client's own
    // socket time-out is five minutes), unless the address sets its own bounds
    for (char const* bound : {"connectTimeoutMS=10000", "socketTimeoutMS=20000"}) {
        // The name keeps its equals sign, so only a real setting in the address suppresses the
        // default.
        std::string name(bound, std::strchr(bound, '=') + 1);
        if (options.find(name) != std::string::npos) continue;
        options += (options.empty() ? "?" : "&") + std::string(bound);
    }
    client_ += options;
    // The time-outs are already added at this point. Without a query the four settings below keep
    // their defaults.
    if (query == std::string::npos) return;
    long long value;
    // a negative count of attempts would read as nearly endless passes
    if (option(options, "readAttempts=", value)) readAttempts_ = value < 0 ? 1 : static_cast<std::uint64_t>(value);
    if (option(options, "ignoreWriteErrors=", value)) ignoreWriteErrors_ = value != 0;
    // Zero and negative numbers become 1. Cast to unsigned, a negative one would turn into a huge
    // limit.
    if (option(options, "maxQuerySize=", value)) maxQuerySize_ = value <= 0 ? 1 : static_cast<std::uint64_t>(value);
    if (option(options, "compatibility=", value)) compatibility_ = value != 0;
}

Client::Client(std::string const& address) : client_(Mongo::client_new(address.c_str())) {
    if (!client_) throw std::runtime_error("failed to setup mongodb connection");
}

Collection::Collection(Client const& client, std::string const& database, std::string const& collection)
    : collection_(Mongo::client_get_collection(client.get(), database.c_str(), collection.c_str())) {
    if (!collection_) throw std::runtime_error("failed to setup mongodb collection");
}

namespace {

void createIndex(mongoc_collection_t* collection, char const* field, char const* name, bool expire) {
    IndexOptions options;
    options.get()->name = name;
    // A sparse index leaves out documents without the field. Parents and unsplit values have no
    // "parent" field, so the parent index holds chunks only.
    options.get()->sparse = true;
    // This makes it an expiring index: the server deletes a document some time after its "expire"
    // date plus one second. That works on date values only, hence the dateTime appender wherever
    // "expire" is written.
    if (expire) options.get()->expire_after_seconds = 1;
    Bson keys;
    keys.int64(field, 1);
    bson_error_t error;
    if (!Mongo::collection_create_index(collection, keys.get(), options.get(), &error))
        throw std::runtime_error(error.message);
}

} // namespace

void Collection::createExpireIndex() { createIndex(collection_, "expire", "expire-index", true); }
void Collection::createParentIndex() { createIndex(collection_, "parent", "parent-index", false); }

// The bulk is created unordered, so one failed operation does not stop the others and the reply
// can list several errors.
BulkOperation::BulkOperation(Engine::Owner* owner, Collection& collection, bool ignoreWriteErrors)
    : owner_(owner), bulk_(Mongo::collection_create_bulk_operation(collection.get(), false, nullptr)),
      ignoreWriteErrors_(ignoreWriteErrors) {}

bool BulkOperation::set(std::string const& key, Bson const& document, Engine::Handler* handler) {
    // The 256 bytes allow for what the selector and the command add around the key and the
    // document. The sum is stored only once the operation is accepted, so a refusal leaves the
    // bulk unchanged.
    std::uint64_t estimate = estimate_ + key.size() + document.length() + 256;
    if (estimate > limit || !bulk_) return false;
    estimate_ = estimate;
    Bson selector;
    selector.utf8("_id", key);
    // The last argument asks for an upsert: a missing document is inserted, an existing one
    // replaced whole.
    Mongo::bulk_operation_replace_one(bulk_, selector.get(), document.get(), true);
    // Every server operation needs exactly one entry here, in the same order, because the
    // destructor looks up the reply's error index in items_.
    items_.push_back(stores_.size());
    stores_.push_back(handler);
    return true;
}

bool BulkOperation::set(std::string const& key, Encoding const& encoding, char const* data, std::uint64_t size,
                        std::int64_t expiry, Engine::Handler* handler) {
    // an item that cannot fit is not even copied into a document
    if (estimate_ + key.size() + size + 256 > limit) return false;
    Bson document;
    document.utf8("_id", key)
        .binary("value", data, size)
        .dateTime("expire", milliseconds(expiry))
        .dateTime("modified", nowMilliseconds())
        .utf8("encoding", encoding.name());
    return set(key, document, handler);
}

// Deletes the document itself and all chunks that name it as parent. The key goes into two
// selectors, so the estimate counts it twice.
bool BulkOperation::remove(std::string const& key, Engine::Handler* handler) {
    std::uint64_t estimate = estimate_ + 2 * key.size() + 512;
    if (estimate > limit || !bulk_) return false;
    estimate_ = estimate;
    Bson byId, byParent;
    byId.utf8("_id", key);
    byParent.utf8("parent", key);
    Mongo::bulk_operation_remove_one(bulk_, byId.get());
    Mongo::bulk_operation_remove(bulk_, byParent.get());
    // removals are numbered after every store (see the destructor)
    constexpr std::size_t removal = std::size_t(1) << (sizeof(std::size_t) * 8 - 1);
    // Two operations lead to one handler, so two equal entries are needed. After one store, the
    // first removal makes items_ hold 0, then the top bit with 0 twice; an error at index 1 or 2
    // fails that removal.
    items_.push_back(removal | removals_.size());
    items_.push_back(removal | removals_.size());
    removals_.push_back(handler);
    return true;
}

// Runs the gathered operations and then calls each handler once. With ignoreWriteErrors_ set, a
// failed execution is not reported to the owner and every item counts as done.
BulkOperation::~BulkOperation() {
    constexpr std::size_t removal = std::size_t(1) << (sizeof(std::size_t) * 8 - 1);
    std::vector<bool> storeFailed(stores_.size(), false), removalFailed(removals_.size(), false);
    if (!empty()) {
        Bson reply;
        bson_error_t error;
        error.message[0] = '\0';
        bool success = bulk_ && Mongo::bulk_operation_execute(bulk_, reply.get(), &error) != 0;
        if (!success && !ignoreWriteErrors_) {
            // a reply that lists the failed operations fails exactly those items
            bool listed = false;
            try {
                // Array throws when the reply has no such list. listed then stays false, and all
                // items are failed below because nothing tells which of them went through.
                Array errors(reply.get(), "writeErrors");
                listed = true;
                Iterator element(errors.get());
                while (element.next()) {
                    bson_value_t const* value = element.value();
                    if (value->value_type != BSON_TYPE_DOCUMENT) continue;
                    // The entry is a new document that must be destroyed. The inner try keeps an
                    // exception over "index" from skipping that.
                    bson_t* entry = Mongo::bson_new_from_data(value->value.v_doc.data, value->value.v_doc.data_len);
                    if (!entry) continue;
                    std::int64_t index = -1;
                    try {
                        index = Integer(entry, "index").value();
                    } catch (std::exception const&) {
                    }
                    Mongo::bson_destroy(entry);
                    // An entry without an index still has -1 here and is skipped, as is an index
                    // past the operations added.
                    if (index < 0 || static_cast<std::uint64_t>(index) >= items_.size()) continue;
                    std::size_t item = items_[static_cast<std::size_t>(index)];
                    // The top bit selects the list, and the remaining bits are the position in it.
                    if (item & removal) removalFailed[item & ~removal] = true;
                    else storeFailed[item] = true;
                }
            } catch (std::exception const&) {
            }
            std::string text = std::string("mongodb bulk write failed: ") + (bulk_ ? error.message : "no bulk operation");
            owner_->onOperationError(text.c_str());
            if (!listed) {
                storeFailed.assign(stores_.size(), true);
                removalFailed.assign(removals_.size(), true);
            }
        }
    }
    for (std::size_t i = 0; i < stores_.size(); ++i) {
        if (storeFailed[i]) stores_[i]->onNotStored();
        else stores_[i]->onStored();
    }
    for (std::size_t i = 0; i < removals_.size(); ++i) {
        if (removalFailed[i]) removals_[i]->onNotRemoved();
        else removals_[i]->onRemoved();
    }
    if (bulk_) Mongo::bulk_operation_destroy(bulk_);
}

ChunkHandler::~ChunkHandler() {
    if (handler_) handler_->onStored();
}

void ChunkHandler::done() {
    // The last expected report deletes the object, so it must come from new and must not be
    // touched after that call.
    if (--expected_ <= 0) delete this;
}

void ChunkHandler::onStored() { done(); }

// Passes on the first failure only and then forgets the handler, so the destructor does not report
// success as well. The object lives on to count the remaining reports.
void ChunkHandler::onNotStored() {
    if (handler_) {
        handler_->onNotStored();
        handler_ = nullptr;
    }
    done();
}

Connection::Connection(Engine::Owner* owner, std::string const& address)
    : owner_(owner), address_(address), client_(address_.client()),
      collection_(client_, address_.database(), address_.collection()) {
    // The indexes come before onReady. If either cannot be made, the constructor throws and the
    // owner is not told that the store is ready.
    collection_.createExpireIndex();
    collection_.createParentIndex();
    owner_->onReady();
}

Connection::~Connection() { flush(); }

BulkOperation& Connection::bulk() {
    if (!bulk_) bulk_ = std::make_unique<BulkOperation>(owner_, collection_, address_.ignoreWriteErrors());
    return *bulk_;
}

BulkOperation& Connection::renew() {
    // Destroying the old bulk executes it and answers its handlers before the empty one is made.
    bulk_.reset();
    return bulk();
}

void Connection::set(std::string const& key, Encoding const& encoding, char const* data, std::uint64_t size,
                     std::int64_t expiry, Handler* handler) {
    if (size > chunkSize) {
        setSplit(key, encoding, data, size, expiry, handler);
        return;
    }
    try {
        if (bulk().set(key, encoding, data, size, expiry, handler)) return;
        // A refusal may only mean that the current bulk is full, so an empty one is tried. A
        // second refusal means the item is too large by itself.
        if (renew().set(key, encoding, data, size, expiry, handler)) return;
        owner_->onOperationError(("mongodb store of " + key + ": too large for one bulk write").c_str());
    } catch (std::exception const& e) {
        owner_->onOperationError(("mongodb store of " + key + ": " + e.what()).c_str());
    }
    // set keeps the handler only when it returns true, so on this path nobody else will answer it.
    handler->onNotStored();
}

void Connection::setSplit(std::string const& key, Encoding const& encoding, char const* data, std::uint64_t size,
                          std::int64_t expiry, Handler* handler) {
    // With a size of two and a half chunks this gives 3. At exactly two chunks it also gives 3,
    // the last one empty, which the reader accepts.
    std::uint64_t count = size / chunkSize + 1;
    // One report is expected for each chunk and one for the parent. pending counts those not yet
    // handed to a bulk operation.
    auto* gather = new ChunkHandler(static_cast<std::int64_t>(count + 1), handler);
    std::int64_t expire = milliseconds(expiry);
    std::uint64_t pending = count + 1;
    try {
        Ids keys;
        std::vector<std::string> chunks;
        for (std::uint64_t i = 0; i < count; ++i) {
            chunks.push_back(Toolbox::UniqueKey().str());
            keys.add(chunks.back());
        }
        Bson parent;
        parent.utf8("_id", key)
            .array("keys", keys.bson())
            .int64("size", static_cast<std::int64_t>(size))
            .dateTime("expire", expire)
            .dateTime("modified", nowMilliseconds())
            .utf8("encoding", encoding.name());
        for (std::uint64_t i = 0; i < count; ++i) {
            std::uint64_t start = i * chunkSize;
            std::uint64_t end = std::min(start + chunkSize, size);
            // Each chunk has its own bulk, executed at the end of the loop body. All chunk writes
            // have therefore run before the parent that lists them is queued.
            BulkOperation chunk(owner_, collection_, address_.ignoreWriteErrors());
            {
                Bson document;
                document.utf8("_id", chunks[i])
                    .utf8("parent", key)
                    .binary("value", data + start, end - start)
                    .int64("start", static_cast<std::int64_t>(start))
                    .dateTime("expire", expire)
                    .dateTime("modified", nowMilliseconds());
                if (!chunk.set(chunks[i], document, gather)) throw std::runtime_error("chunk too large");
                --pending;
            }
        }
        if (!bulk().set(key, parent, gather) && !renew().set(key, parent, gather))
            throw std::runtime_error("too large for one bulk write");
        --pending;
    } catch (std::exception const& e) {
        owner_->onOperationError(("mongodb store of " + key + ": " + e.what()).c_str());
        // the reports that will not come: the first tells the caller
        while (pending-- > 0) gather->onNotStored();
    }
}

void Connection::remove(std::string const& key, Handler* handler) {
    try {
        if (bulk().remove(key, handler)) return;
        if (renew().remove(key, handler)) return;
        owner_->onOperationError(("mongodb removal of " + key + ": too large for one bulk write").c_str());
    } catch (std::exception const& e) {
        owner_->onOperationError(("mongodb removal of " + key + ": " + e.what()).c_str());
    }
    handler->onNotRemoved();
}

void Connection::get(std::string const& key, Handler* handler) {
    // Handlers are counted, not different keys. With a maximum of 2, five gets make operations of
    // 2, 2 and 1, and nothing is queried before the flush.
    if (reads_.empty() || reads_.back()->size() >= address_.maxQuerySize())
        reads_.push_back(std::make_unique<FetchOperation>(owner_, collection_, address_.readAttempts(),
                                                          address_.compatibility()));
    reads_.back()->add(key, handler);
}

void Connection::flush() {
    // The writes gathered so far run before the reads, whatever the order of the calls. Each pop
    // then destroys one read operation, which runs its queries and answers its handlers.
    bulk_.reset();
    while (!reads_.empty()) reads_.pop_front();
}

} // namespace Tavolen::NoSql::Mongo
