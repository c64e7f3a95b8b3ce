/*
 * Sorts the documents a query returns into whole values and parents of split values, and answers
 * the handlers mostly through destructors. FetchOperation's destructor drives the rest: its own
 * passes shrink the waiting list through report, parents go on to DataOperation, which fetches
 * their chunks, and keys still waiting may go to Compatibility::FetchOperation. Taking a handler
 * out of the waiting list also takes over the duty to answer it. A document that throws while it
 * is read is skipped, so fields that may throw have to be read before the handlers are taken.
 */
#include "nosql/mongo/fetch.h"
#include <cstdlib>
#include <cstring>
#include "nosql/mongo/store.h"

namespace Tavolen::NoSql::Mongo {

namespace {

// query flags: secondaries may answer (4), the server streams every batch (64)
constexpr auto queryFlags = static_cast<mongoc_query_flags_t>(4 | 64);
constexpr unsigned int batchSize = 100;

// Tests for a field without an exception, where the constructor of Member would throw on a missing
// one.
bool has(bson_t const* document, char const* name) {
    bson_iter_t iterator;
    return Mongo::bson_iter_init_find(&iterator, document, name);
}

// the handlers waiting for a key, taken out of the waiting list
std::vector<Engine::Handler*> take(Waiting& waiting, std::string const& key) {
    std::vector<Engine::Handler*> handlers;
    auto range = waiting.equal_range(key);
    for (auto it = range.first; it != range.second; ++it) handlers.push_back(it->second);
    // The erase follows the loop because it invalidates the iterators the loop walks. Once the
    // range is gone, a second document with the same key finds no handlers and cannot answer them
    // again.
    waiting.erase(range.first, range.second);
    return handlers;
}

// Gives each handler a string of its own. The last one receives the original by move, so three
// handlers cost two copies and a single handler costs none.
void found(std::vector<Engine::Handler*> const& handlers, Encoding const& encoding, std::string&& value) {
    for (std::size_t i = 0; i < handlers.size(); ++i) {
        if (i + 1 == handlers.size()) handlers[i]->onFound(encoding, std::move(value));
        else handlers[i]->onFound(encoding, std::string(value));
    }
}

// runs one query and hands every document to the callback; false (after a warning to
// the owner) when the query failed
template <typename Callback>
bool find(Engine::Owner* owner, Collection& collection, Ids const& ids, Callback const& callback) {
    Query query(ids);
    Cursor cursor(Mongo::collection_find(collection.get(), queryFlags, 0, 0, batchSize, query.bson().get(), nullptr,
                                         nullptr));
    while (bson_t const* document = cursor.next()) {
        try {
            callback(document);
        } catch (std::exception const&) {
            // a document without the fields of its kind is passed over
        }
    }
    std::string message;
    // The cursor returns null both at the end and on an error, so the two are told apart here,
    // after the loop. Documents handed over before the error stay handled.
    if (!cursor.failed(message)) return true;
    owner->onOperationError(("mongodb query failed: " + message).c_str());
    return false;
}

} // namespace

Encoding documentEncoding(bson_t const* document) {
    try {
        Field field(document, "encoding");
        // A field that is neither text nor binary has null data and counts as no encoding.
        if (!field.data()) return Encoding::identity;
        return Encoding(field.data(), field.size());
    } catch (std::exception const&) {
        return Encoding::identity;
    }
}

DataMerger::DataMerger(std::string key, Encoding const& encoding, std::uint64_t size,
                       std::vector<Engine::Handler*> handlers)
    : key_(std::move(key)), encoding_(encoding), size_(size), handlers_(std::move(handlers)) {
    // room for the announced size, within reason: chunks grow the buffer as they come
    value_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(size, std::uint64_t(1) << 30)));
}

// Answering here means that destroying a merger is what delivers its value. A parent whose key
// array is empty waits for nothing and is complete from the start.
DataMerger::~DataMerger() {
    if (complete()) {
        found(handlers_, encoding_, std::move(value_));
        return;
    }
    for (auto* handler : handlers_) handler->onNotFound();
}

bool DataMerger::place(std::string const& chunk, std::int64_t start, char const* data, std::size_t size) {
    // Each chunk key counts once. Later passes query the same ids again, and a chunk that comes
    // back is refused here because its key has left the set.
    auto it = missing_.find(chunk);
    if (it == missing_.end()) return false;
    missing_.erase(it);
    if (start < 0 || static_cast<std::uint64_t>(start) + size > size_) return true;
    auto offset = static_cast<std::size_t>(start);
    // Chunks may come in any order. If one of 4 bytes at offset 8 comes first, the buffer grows to
    // 12 bytes, and the first 8 stay zero until their own chunk is copied in.
    if (value_.size() < offset + size) value_.resize(offset + size, '\0');
    // An empty chunk may have a null data pointer, which memcpy does not allow even for zero
    // bytes.
    if (size) std::memcpy(value_.data() + offset, data, size);
    return true;
}

void DataOperation::add(std::string const& key, bson_t const* keys, Encoding const& encoding, std::uint64_t size,
                        std::vector<Engine::Handler*> handlers) {
    // From here on the merger holds the handlers and answers them when it is destroyed.
    auto merger = std::make_unique<DataMerger>(key, encoding, size, std::move(handlers));
    Iterator element(keys);
    while (element.next()) {
        bson_value_t const* value = element.value();
        if (value->value_type == BSON_TYPE_UTF8) {
            std::string chunk(value->value.v_utf8.str, value->value.v_utf8.len);
            ids_.add(chunk);
            merger->expect(chunk);
        } else {
            // One element that is no text keeps the merger incomplete for good, so its handlers
            // end with not found however many chunks arrive.
            merger->expectNothingUsable();
        }
    }
    mergers_.push_back(std::move(merger));
}

void DataOperation::report(bson_t const* document) {
    // A chunk document lacking one of these four fields throws here, before any merger is touched,
    // and find passes over it.
    Field parent(document, "parent");
    Field value(document, "value");
    Integer start(document, "start");
    Field id(document, "_id");
    std::string key = parent.str();
    std::string chunk = id.str();
    for (auto& merger : mergers_)
        if (merger->key() == key && !merger->complete() && merger->place(chunk, start.value(), value.data(), value.size()))
            break;
}

bool DataOperation::execute(Engine::Owner* owner, Collection& collection, std::uint64_t attempts) {
    auto incomplete = [this] {
        for (auto const& merger : mergers_)
            if (!merger->complete()) return true;
        return false;
    };
    for (std::uint64_t pass = 0; pass < attempts && incomplete(); ++pass) {
        if (!find(owner, collection, ids_, [this](bson_t const* document) { report(document); })) return false;
        // The mergers left in the list answer later, when this object is destroyed with the read
        // operation that owns it.
        if (!incomplete()) return true;
        // the complete values answer now, the others wait for the next pass
        for (auto it = mergers_.begin(); it != mergers_.end();) {
            // Erasing destroys the merger, and its destructor calls the handlers.
            if ((*it)->complete()) it = mergers_.erase(it);
            else ++it;
        }
    }
    return true;
}

FetchOperation::~FetchOperation() {
    // a query that failed says nothing about the keys it did not find
    bool answered = execute();
    if (answered) {
        // Split values do not return to the waiting list. Mergers still held after these passes
        // answer when data_ is destroyed, after this destructor's body.
        data_.execute(owner_, collection_, attempts_);
        if (compatibility_ && !waiting_.empty()) {
            Waiting rest;
            // The swap leaves waiting_ empty, so the loop below cannot answer these handlers a
            // second time. The older search runs in its destructor, at the end of this block.
            rest.swap(waiting_);
            Compatibility::FetchOperation older(owner_, collection_, std::move(rest), attempts_);
        }
    }
    for (auto& entry : waiting_) {
        if (answered) entry.second->onNotFound();
        else entry.second->onFailed();
    }
    waiting_.clear();
}

bool FetchOperation::execute() {
    for (std::uint64_t pass = 0; pass < attempts_ && !waiting_.empty(); ++pass) {
        Ids ids;
        // The list is rebuilt for each pass from what still waits. A key asked for twice has two
        // entries and is added twice, which $in tolerates.
        for (auto const& entry : waiting_) ids.add(entry.first);
        if (!find(owner_, collection_, ids, [this](bson_t const* document) { report(document); })) return false;
    }
    return true;
}

void FetchOperation::report(bson_t const* document) {
    if (!has(document, "_id")) return;
    std::string key = Field(document, "_id").str();
    Encoding encoding = documentEncoding(document);
    // A document without "value" is taken for the parent of a split value, whose bytes lie in
    // chunk documents.
    if (!has(document, "value")) {
        proceed(key, encoding, document);
        return;
    }
    Field value(document, "value");
    auto handlers = take(waiting_, key);
    if (!handlers.empty()) found(handlers, encoding, value.str());
}

void FetchOperation::proceed(std::string const& key, Encoding const& encoding, bson_t const* document) {
    if (waiting_.find(key) == waiting_.end()) return;
    if (!has(document, "keys") || !has(document, "size")) return;
    // Both fields are read before take runs. If "keys" is no array, the exception leaves the
    // handlers in the waiting list, where they still get an answer.
    Array keys(document, "keys");
    std::int64_t size = Integer(document, "size").value();
    data_.add(key, keys.get(), encoding, size < 0 ? 0 : static_cast<std::uint64_t>(size), take(waiting_, key));
}

namespace Compatibility {

std::string literalPattern(std::string const& key) {
    std::string pattern = "^";
    for (char c : key) {
        // strchr also finds the terminating zero of the list, so a zero byte in the key needs the
        // extra test to stay unescaped. The key "a.b" becomes "^a\.b$".
        if (std::strchr("\\^$.|?*+()[]{}", c) && c != '\0') pattern += '\\';
        pattern += c;
    }
    return pattern + "$";
}

SplitAssembler::~SplitAssembler() {
    for (auto* handler : handlers_) handler->onNotFound();
}

bool SplitAssembler::add(std::uint64_t sequence, std::uint64_t count, Encoding const& encoding, char const* data,
                         std::size_t size) {
    // joined already: later copies of its pieces change nothing
    if (!arrived_.empty() && missing_ == 0) return true;
    if (pieces_.empty()) {
        pieces_.resize(static_cast<std::size_t>(count));
        arrived_.assign(static_cast<std::size_t>(count), false);
        missing_ = count;
    } else if (count != pieces_.size()) {
        return false;
    }
    auto slot = static_cast<std::size_t>(sequence);
    // a piece that came before does not stand in for one still missing
    if (arrived_[slot]) return true;
    arrived_[slot] = true;
    pieces_[slot].assign(data, size);
    if (--missing_ != 0) return true;
    std::size_t total = 0;
    for (auto const& piece : pieces_) total += piece.size();
    std::string value;
    value.reserve(total);
    for (auto const& piece : pieces_) value += piece;
    std::vector<Engine::Handler*> handlers;
    // Swapping the handlers out first leaves the destructor none to report as not found.
    handlers.swap(handlers_);
    found(handlers, encoding, std::move(value));
    // Only the pieces are released. arrived_ stays filled with missing_ at 0, which is how the
    // first test of this method recognises a joined value.
    pieces_.clear();
    return true;
}

FetchOperation::FetchOperation(Engine::Owner* owner, Collection& collection, Waiting waiting, std::uint64_t attempts)
    : owner_(owner), collection_(collection), waiting_(std::move(waiting)), attempts_(attempts) {}

bool FetchOperation::assemble(std::string const& id, Encoding const& encoding, char const* data, std::size_t size) {
    auto nul = id.find('\0');
    if (nul == std::string::npos) return false;
    std::string base = id.substr(0, nul);
    // The first piece of a key creates its assembler, which takes over the handlers waiting for
    // that key. Later pieces find the same assembler.
    auto& assembler = assemblers_[base];
    if (!assembler) assembler = std::make_unique<SplitAssembler>(take(waiting_, base));
    char const* text = id.c_str() + nul + 1;
    char const* end = id.c_str() + id.size();
    char* after = nullptr;
    std::uint64_t sequence = std::strtoull(text, &after, 10);
    // refused pieces ("Missing split count in given key", "Split sequence out of
    // bounds", "Mismatched split count") are passed over
    if (after == text || after >= end) return false;
    char const* countText = after + 1;
    char* countEnd = nullptr;
    std::uint64_t count = countText < end ? std::strtoull(countText, &countEnd, 10) : 0;
    // This keeps the slot index inside the arrays. For the id "k", a zero byte, then "1/3", the
    // sequence is 1 and the count 3, so it passes. "3/3" is refused, and so is any count of 0.
    if (sequence >= count) return false;
    return assembler->add(sequence, count, encoding, data, size);
}

FetchOperation::~FetchOperation() {
    for (std::uint64_t pass = 0; pass < attempts_ && !waiting_.empty(); ++pass) {
        Ids patterns;
        for (auto const& entry : waiting_) patterns.addPattern(literalPattern(entry.first));
        bool ok = find(owner_, collection_, patterns, [this](bson_t const* document) {
            if (!has(document, "_id") || !has(document, "value")) return;
            Encoding encoding = documentEncoding(document);
            std::string id = Field(document, "_id").str();
            Field value(document, "value");
            if (assemble(id, encoding, value.data(), value.size())) return;
            auto handlers = take(waiting_, id);
            if (!handlers.empty()) found(handlers, encoding, value.str());
        });
        if (!ok) break;
    }
    for (auto& entry : waiting_) entry.second->onNotFound();
    waiting_.clear();
    // Assemblers still lacking pieces report not found as they are destroyed here.
    assemblers_.clear();
}

} // namespace Compatibility

} // namespace Tavolen::NoSql::Mongo
