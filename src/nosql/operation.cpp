/*
 * Carries each queued request to the engine and its answer back to the owner, and packs and
 * unpacks gzip values on the way. execute() passes the operation itself to the engine as handler;
 * an engine callback or fail() then builds the matching response, moving the key into it. All of
 * these end in answer(), which deletes the operation, so none may touch a member afterwards. The
 * response keeps the handler pointer and calls it later, in report().
 */
#include "nosql/operation.h"
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include "base/logging/global.h"
#include "dynamic/zlib.h"
#include "mime/filter/gzip.h"
#include "mime/filter/sinks.h"
#include "nosql/handler.h"

namespace Tavolen::NoSql {

namespace {

// Only the data is folded, so the word must be given in lower case: "GZip" matches "gzip". The
// folding covers ASCII letters alone and ignores the locale. Comparing the lengths first means the
// data needs no terminating zero.
bool equalsNoCase(char const* data, std::size_t size, char const* word) {
    if (std::strlen(word) != size) return false;
    for (std::size_t i = 0; i < size; ++i) {
        char c = data[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != word[i]) return false;
    }
    return true;
}

} // namespace

Encoding::Encoding(char const* name, std::size_t size) {
    // An empty name counts as identity, and the name pointer is not read then.
    if (size == 0 || equalsNoCase(name, size, "identity")) mode_ = identity;
    else if (equalsNoCase(name, size, "gzip")) mode_ = gzip;
    else throw std::runtime_error("unknown encoding " + std::string(name, size));
}

std::string compress(char const* data, std::uint64_t size) {
    Filter::Memory sink;
    {
        // the filter ends the stream (final block and trailer) when it goes
        Filter::Gzip gzip(false, &sink);
        // Empty input skips this call, yet the filter still ends its stream, so the result is a
        // valid gzip stream of no bytes. The sink is declared outside the block because the filter
        // writes to it while being destroyed.
        if (size) gzip.process(data, size, true);
    }
    return sink.buffer();
}

// Decoded bytes are appended, so the output must not already be longer than the limit on entry:
// the subtraction for the room would wrap around.
bool decompress(std::string const& stored, std::string& output, std::uint64_t limit) {
    // Straight through zlib rather than the stream filter, which stops quietly at damaged
    // or missing data: only a stream that ends exactly with the value counts (zlib has
    // checked the trailer's checksum and length by then).
    z_stream stream;
    std::memset(&stream, 0, sizeof stream);
    // 15 selects the largest window, and adding 16 makes zlib accept a gzip header only.
    if (Zlib::macroInflateInit2(&stream, 15 + 16) != Z_OK)
        throw std::runtime_error(stream.msg ? stream.msg : "gunzip error");
    // Frees zlib's state on every way out, including an exception from growing the output.
    struct End {
        z_stream* stream;
        ~End() { Zlib::inflateEnd(stream); }
    } end{&stream};
    stream.next_in = reinterpret_cast<unsigned char*>(const_cast<char*>(stored.data()));
    std::size_t left = stored.size();
    constexpr std::size_t block = 65536;
    int rc = Z_OK;
    while (rc == Z_OK) {
        if (stream.avail_in == 0) {
            // The input ran out before the stream ended. rc is still Z_OK here, so the final test
            // gives false; an empty value arrives here at once.
            if (left == 0) break;
            // avail_in is an unsigned int, so a large value is fed in pieces of at most 1 GiB;
            // zlib advances next_in itself.
            stream.avail_in = static_cast<unsigned>(std::min<std::size_t>(left, 1u << 30));
            left -= stream.avail_in;
        }
        std::size_t before = output.size();
        std::size_t room = block;
        // Near the limit the room is what remains plus one byte, which tells a value that just
        // fits from one that is too long. With a limit of 100 and no output yet the room is 101: a
        // stream of 100 bytes ends normally, while a longer one fills byte 101 and is refused.
        if (limit - before < room) room = static_cast<std::size_t>(limit - before) + 1;
        output.resize(before + room);
        stream.next_out = reinterpret_cast<unsigned char*>(output.data() + before);
        stream.avail_out = static_cast<unsigned>(room);
        rc = Zlib::inflate(&stream, Z_NO_FLUSH);
        output.resize(before + room - stream.avail_out);
        if (output.size() > limit) {
            output.resize(static_cast<std::size_t>(limit));
            return false;
        }
        if (rc == Z_BUF_ERROR && stream.avail_in == 0 && left == 0) break;
    }
    return rc == Z_STREAM_END && stream.avail_in == 0 && left == 0;
}

// The value is moved out to the handler, so a response can deliver it only once.
void FoundResponse::report(Reference* reference) {
    if (handler_) handler_->onFound(reference, key_, std::move(value_));
}
void NotFoundResponse::report(Reference* reference) {
    if (handler_) handler_->onNotFound(reference, key_);
}
void FailedResponse::report(Reference* reference) {
    if (handler_) handler_->onFailed(reference, key_);
}
void StoredResponse::report(Reference* reference) {
    if (handler_) handler_->onStored(reference, key_);
}
void NotStoredResponse::report(Reference* reference) {
    if (handler_) handler_->onNotStored(reference, key_);
}
void RemovedResponse::report(Reference* reference) {
    if (handler_) handler_->onRemoved(reference, key_);
}
void NotRemovedResponse::report(Reference* reference) {
    if (handler_) handler_->onNotRemoved(reference, key_);
}

// The order matters: the tracker needs slot_ while the operation still exists, and the owner is
// copied first because no member can be read after the delete. The response already holds the key
// and handler.
void Operation::answer(Response* response) {
    Owner* owner = owner_;
    if (tracker_) tracker_->answered(slot_);
    delete this;
    owner->report(response);
}

void GetOperation::execute(Engine* engine) { engine->get(key_, this); }
// without an engine (the store is down or gone) nothing is known about the key
void GetOperation::fail() { answer(new FailedResponse(handler_, std::move(key_))); }
void GetOperation::onFailed() { fail(); }
void GetOperation::onNotFound() { missing(); }
void GetOperation::missing() { answer(new NotFoundResponse(handler_, std::move(key_))); }

void GetOperation::onFound(Encoding const& encoding, std::string&& value) {
    if (encoding.mode() == Encoding::identity) {
        answer(new FoundResponse(handler_, std::move(key_), std::move(value)));
        return;
    }
    std::string decoded;
    bool whole = false;
    try {
        whole = decompress(value, decoded, maxDecodedSize);
    } catch (std::exception const& e) {
        // Logged before missing(), which moves the key away.
        Logging::Proxy(Global::log, Logging::warning) << "[NoSql] cannot decompress " << key_ << ": " << e.what();
        missing();
        return;
    }
    if (!whole) {
        Logging::Proxy(Global::log, Logging::warning)
            << "[NoSql] stored value of " << key_ << " is not a complete gzip stream (" << value.size()
            << " bytes): reported as not found";
        missing();
        return;
    }
    answer(new FoundResponse(handler_, std::move(key_), std::move(decoded)));
}

void SetOperation::execute(Engine* engine) {
    if (encoding_.mode() == Encoding::identity) {
        engine->set(key_, encoding_, data_, size_, expiry_, this);
        return;
    }
    // The compressed bytes live only until this method returns, so the engine must be done with
    // them, or have its own copy, when set() returns. In identity mode it gets the caller's bytes
    // directly.
    std::string compressed = compress(data_, size_);
    engine->set(key_, encoding_, compressed.data(), compressed.size(), expiry_, this);
}
void SetOperation::fail() { answer(new NotStoredResponse(handler_, std::move(key_))); }
void SetOperation::onStored() { answer(new StoredResponse(handler_, std::move(key_))); }
void SetOperation::onNotStored() { fail(); }

void RemoveOperation::execute(Engine* engine) { engine->remove(key_, this); }
void RemoveOperation::fail() { answer(new NotRemovedResponse(handler_, std::move(key_))); }
void RemoveOperation::onRemoved() { answer(new RemovedResponse(handler_, std::move(key_))); }
void RemoveOperation::onNotRemoved() { fail(); }

} // namespace Tavolen::NoSql
