#pragma once
// The read side of the document store: keys asked for during a batch are gathered into
// read operations of at most the maximum query size and run at the flush. A read
// operation queries its keys (repeated for those still unanswered, up to the read
// attempts), joins split values from their chunks, optionally searches the older
// document layout, and answers every handler exactly once.
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>
#include "nosql/engine.h"
#include "nosql/mongo/documents.h"

namespace Tavolen::NoSql::Mongo {

class Collection;

using Waiting = std::multimap<std::string, Engine::Handler*>;

// One split value being joined. It answers when it goes: found when every chunk key
// of its parent has arrived once, not found otherwise.
class DataMerger {
public:
    DataMerger(std::string key, Encoding const& encoding, std::uint64_t size, std::vector<Engine::Handler*> handlers);
    DataMerger(DataMerger const&) = delete;
    DataMerger& operator=(DataMerger const&) = delete;
    virtual ~DataMerger();

    std::string const& key() const { return key_; }
    // a chunk key the value waits for; an element that is no text can never arrive
    void expect(std::string const& chunk) { missing_.insert(chunk); }
    void expectNothingUsable() { ++unusable_; }
    bool complete() const { return missing_.empty() && unusable_ == 0; }
    // places one chunk; false when the value was not waiting for it (or no longer)
    bool place(std::string const& chunk, std::int64_t start, char const* data, std::size_t size);

private:
    std::string key_;
    Encoding encoding_;
    std::string value_;
    std::uint64_t size_;
    std::vector<Engine::Handler*> handlers_;
    std::set<std::string> missing_;
    std::uint64_t unusable_ = 0;
};

// The split values of one read operation and the chunk keys to fetch for them.
class DataOperation {
public:
    DataOperation() = default;
    virtual ~DataOperation() = default;

    void add(std::string const& key, bson_t const* keys, Encoding const& encoding, std::uint64_t size,
             std::vector<Engine::Handler*> handlers);
    // the chunk query passes; false when a query failed
    bool execute(Engine::Owner* owner, Collection& collection, std::uint64_t attempts);
    void report(bson_t const* document);
    bool empty() const { return mergers_.empty(); }

private:
    std::list<std::unique_ptr<DataMerger>> mergers_;
    Ids ids_;
};

namespace Compatibility {

// One value of the older layout whose pieces are being joined.
class SplitAssembler {
public:
    explicit SplitAssembler(std::vector<Engine::Handler*> handlers) : handlers_(std::move(handlers)) {}
    virtual ~SplitAssembler();
    // false when the piece's count differs from that of the first piece
    bool add(std::uint64_t sequence, std::uint64_t count, Encoding const& encoding, char const* data, std::size_t size);

private:
    std::vector<Engine::Handler*> handlers_;
    std::vector<std::string> pieces_;
    std::vector<bool> arrived_;
    std::uint64_t missing_ = 0;
};

// The search in the older layout; it runs when it goes.
class FetchOperation {
public:
    FetchOperation(Engine::Owner* owner, Collection& collection, Waiting waiting, std::uint64_t attempts);
    virtual ~FetchOperation();
    // one piece ("KEY\0SEQ/COUNT"); false when the id is no piece id
    bool assemble(std::string const& id, Encoding const& encoding, char const* data, std::size_t size);

private:
    Engine::Owner* owner_;
    Collection& collection_;
    Waiting waiting_;
    std::map<std::string, std::unique_ptr<SplitAssembler>> assemblers_;
    std::uint64_t attempts_;
};

// "^" + the key with every regular-expression metacharacter escaped + "$"
std::string literalPattern(std::string const& key);

} // namespace Compatibility

// One read operation; it runs when it goes.
class FetchOperation {
public:
    FetchOperation(Engine::Owner* owner, Collection& collection, std::uint64_t attempts, bool compatibility)
        : owner_(owner), collection_(collection), attempts_(attempts), compatibility_(compatibility) {}
    FetchOperation(FetchOperation const&) = delete;
    FetchOperation& operator=(FetchOperation const&) = delete;
    virtual ~FetchOperation();

    void add(std::string const& key, Engine::Handler* handler) { waiting_.emplace(key, handler); }
    std::size_t size() const { return waiting_.size(); }

    // the main query passes; false when a query failed
    bool execute();
    void report(bson_t const* document);
    void proceed(std::string const& key, Encoding const& encoding, bson_t const* document);

private:
    Engine::Owner* owner_;
    Collection& collection_;
    Waiting waiting_;
    std::uint64_t attempts_;
    DataOperation data_;
    bool compatibility_;
};

// the encoding named by a document's "encoding" field; identity when it is missing or
// names no known encoding
Encoding documentEncoding(bson_t const* document);

} // namespace Tavolen::NoSql::Mongo
