/*
 * Gathers request bodies for a handler, either as one block of bytes or as form variables parsed
 * while the data comes in. The connection calls onData for each piece, then either onCompleted or
 * onAborted, and in both of these the collector deletes itself. A body over the limit is answered
 * with 413 through the connection, which later ends the collector with onAborted.
 */
#include "http/server/collectors.h"
#include <algorithm>
#include <cstring>
#include "http/server/connection.h"

namespace Tavolen::Httpd {

// --- DataCollector

DataCollector::DataCollector(Handler* handler, Header const& header, std::uint64_t limit)
    : handler_(handler), header_(header), limit_(std::min(limit, bodyLimit)) {
    // the announced length, once; never more than may be accepted
    auto length = header_.contentLength();
    if (length.kind() == BodyLength::valid && length.value() <= limit_) bytes_.reserve(length.value());
}

void DataCollector::onData(Connection* connection, char const* data, std::size_t size) {
    // The sum is checked before the copy, so bytes_ never grows past limit_, even when no length
    // was announced.
    if (bytes_.size() + size > limit_) {
        connection->close(Features(header_), 413, "request entity too large");
        return;
    }
    bytes_.insert(bytes_.end(), data, data + size);
}

Receiver* DataCollector::onCompleted(Connection* connection) {
    Receiver* receiver =
        handler_->onSubmit(connection, header_, bytes_.empty() ? nullptr : bytes_.data(), bytes_.size());
    // The handler reads the body straight from bytes_, so the collector may go only after onSubmit
    // has returned.
    delete this;
    return receiver;
}

void DataCollector::onAborted(Connection*) { delete this; }

// --- FormCollector

FormCollector::FormCollector(Handler* handler, Header const& header, std::uint64_t limit)
    : handler_(handler), header_(header), limit_(std::min(limit, bodyLimit)) {}

void FormCollector::onData(Connection* connection, char const* data, std::size_t size) {
    // Counted apart from tail_, because pairs that are already parsed have left it.
    received_ += size;
    if (received_ > limit_) {
        connection->close(Features(header_), 413, "request entity too large");
        return;
    }
    char const* end = data + size;
    // tail_ holds the last pair, whose end is not known yet. With the pieces "a=1&b=" and "2&c=3"
    // the first parses "a=1" and keeps "b="; the second completes and parses "b=2" and keeps "c=3"
    // for onCompleted.
    if (!tail_.empty()) {
        char const* ampersand = static_cast<char const*>(std::memchr(data, '&', size));
        if (!ampersand) {
            tail_.append(data, size);
            return;
        }
        tail_.append(data, ampersand);
        variables_.parse(tail_.data(), tail_.size());
        tail_.clear();
        data = ampersand + 1;
    }
    char const* last = nullptr;
    for (char const* scan = end; scan > data; --scan)
        if (scan[-1] == '&') {
            last = scan - 1;
            break;
        }
    if (last) {
        variables_.parse(data, std::size_t(last - data));
        tail_.assign(last + 1, end);
    } else {
        tail_.assign(data, end);
    }
}

Receiver* FormCollector::onCompleted(Connection* connection) {
    if (!tail_.empty()) variables_.parse(tail_.data(), tail_.size());
    Receiver* receiver = handler_->onSubmit(connection, header_, variables_);
    delete this;
    return receiver;
}

void FormCollector::onAborted(Connection*) { delete this; }

} // namespace Tavolen::Httpd
