#pragma once
// The document store: every value a document of one collection
// ("mongodb://[user:password@]hosts/database/collection[?options]"), values over the
// chunk size split into chunk documents under a parent, expiry left to a time-to-live
// index. It is blocking and runs on the worker thread of a ThreadConnection: stores and
// removals of a batch travel in unordered bulk writes, reads in queries of up to
// "maxQuerySize=" keys, both sent when the batch ends (flush).
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>
#include "nosql/engine.h"
#include "nosql/mongo/documents.h"

namespace Tavolen::NoSql::Mongo {

class FetchOperation;

// The store address. Throws "invalid mongodb address: ..." for a malformed one.
class Address {
public:
    explicit Address(std::string const& address);
    virtual ~Address() = default;

    // scheme, hosts and database, and every option: what the client library gets
    std::string const& client() const { return client_; }
    std::string const& database() const { return database_; }
    std::string const& collection() const { return collection_; }
    // "readAttempts=" (default 1; a negative number reads as 1)
    std::uint64_t readAttempts() const { return readAttempts_; }
    bool ignoreWriteErrors() const { return ignoreWriteErrors_; }
    // "maxQuerySize=" (default 10, at least 1)
    std::uint64_t maxQuerySize() const { return maxQuerySize_; }
    // "compatibility=": reads also search the older document layout
    bool compatibility() const { return compatibility_; }

private:
    std::string client_, database_, collection_;
    std::uint64_t readAttempts_ = 1;
    bool ignoreWriteErrors_ = false;
    std::uint64_t maxQuerySize_ = 10;
    bool compatibility_ = false;
};

class Client {
public:
    // throws "failed to setup mongodb connection" when the library gives no client
    explicit Client(std::string const& address);
    Client(Client const&) = delete;
    Client& operator=(Client const&) = delete;
    virtual ~Client() { Mongo::client_destroy(client_); }
    mongoc_client_t* get() const { return client_; }

private:
    mongoc_client_t* client_;
};

class Collection {
public:
    Collection(Client const& client, std::string const& database, std::string const& collection);
    Collection(Collection const&) = delete;
    Collection& operator=(Collection const&) = delete;
    virtual ~Collection() { Mongo::collection_destroy(collection_); }
    mongoc_collection_t* get() const { return collection_; }

    // the time-to-live index on "expire" and the index on "parent"; throw the client
    // library's text when refused
    void createExpireIndex();
    void createParentIndex();

private:
    mongoc_collection_t* collection_;
};

// One unordered bulk write, sent when it goes. Each item hears exactly one answer:
// positive when the write succeeded, when the ignore-write-errors option is on, or when
// the server listed errors of other items only.
class BulkOperation {
public:
    // the estimate above which nothing more is added
    static constexpr std::uint64_t limit = 16777216;

    BulkOperation(Engine::Owner* owner, Collection& collection, bool ignoreWriteErrors);
    BulkOperation(BulkOperation const&) = delete;
    BulkOperation& operator=(BulkOperation const&) = delete;
    virtual ~BulkOperation();

    // false (nothing added) when the item would pass the limit
    bool set(std::string const& key, Bson const& document, Engine::Handler* handler);
    bool set(std::string const& key, Encoding const& encoding, char const* data, std::uint64_t size,
             std::int64_t expiry, Engine::Handler* handler);
    bool remove(std::string const& key, Engine::Handler* handler);
    bool empty() const { return stores_.empty() && removals_.empty(); }

private:
    Engine::Owner* owner_;
    mongoc_bulk_operation_t* bulk_;
    std::vector<Engine::Handler*> stores_;
    std::vector<Engine::Handler*> removals_;
    // for every operation of the bulk write, in order: its item (stores first by
    // number, removals after them)
    std::vector<std::size_t> items_;
    std::uint64_t estimate_ = 0;
    bool ignoreWriteErrors_;
};

// Gathers the answers of the documents of one split value into one answer.
class ChunkHandler final : public Engine::Handler {
public:
    ChunkHandler(std::int64_t expected, Engine::Handler* handler) : expected_(expected), handler_(handler) {}
    virtual ~ChunkHandler();
    void onStored() override;
    void onNotStored() override;

private:
    void done();

    std::int64_t expected_;
    Engine::Handler* handler_;
};

class Connection : public Engine {
public:
    static constexpr std::uint64_t chunkSize = 15728640;

    Connection(Engine::Owner* owner, std::string const& address);
    Connection(Connection const&) = delete;
    Connection& operator=(Connection const&) = delete;
    // sends what is pending, runs the pending reads
    virtual ~Connection();

    void get(std::string const& key, Handler* handler) override;
    void set(std::string const& key, Encoding const& encoding, char const* data, std::uint64_t size,
             std::int64_t expiry, Handler* handler) override;
    void remove(std::string const& key, Handler* handler) override;
    void flush() override;

private:
    BulkOperation& bulk();
    // replaces the current bulk write (sending it) by a new one
    BulkOperation& renew();
    void setSplit(std::string const& key, Encoding const& encoding, char const* data, std::uint64_t size,
                  std::int64_t expiry, Handler* handler);

    Engine::Owner* owner_;
    Address address_;
    Client client_;
    Collection collection_;
    std::list<std::unique_ptr<FetchOperation>> reads_;
    std::unique_ptr<BulkOperation> bulk_;
};

// UTC milliseconds of a time in seconds, saturating
std::int64_t milliseconds(std::int64_t seconds);

} // namespace Tavolen::NoSql::Mongo
