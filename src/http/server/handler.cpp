/*
 * Supplies the default answers of a request handler and picks the collector that takes in a
 * request body. A handler overrides only the operations it serves; the rest refuse the request by
 * closing the connection with a status. The content type decides whether a body is gathered as a
 * form or as raw bytes, and an upgrade succeeds only with an endpoint that the connection accepts.
 */
#include "http/server/handler.h"
#include <cstring>
#include <stdexcept>
#include "http/server/collectors.h"
#include "http/server/connection.h"
#include "http/server/header.h"
#include "mime/fields.h"

namespace Tavolen::Httpd {

Receiver* Handler::onFetch(Connection* connection, Header const& header) {
    connection->close(Features(header), 501, "");
    return nullptr;
}

Receiver* Handler::onSubmit(Connection* connection, Header const& header, Variables const&) {
    connection->close(Features(header), 501, "");
    return nullptr;
}

Receiver* Handler::onSubmit(Connection* connection, Header const& header, char const*, std::size_t) {
    connection->close(Features(header), 501, "");
    return nullptr;
}

Collector* Handler::onHeader(Connection*, Header const& header) { return collector(header, bodyLimit); }

Collector* Handler::collector(Header const& header, std::uint64_t limit) {
    auto length = header.contentLength();
    // Null means that no collector takes the body.
    if (length.kind() == BodyLength::negative) return nullptr;
    char const* type = header.get("content-type");
    if (!type) {
        // Without a type, an announced length of 0 counts as an empty form; an absent length, as
        // with a chunked body, means raw data.
        if (length.kind() == BodyLength::valid && length.value() == 0) return new FormCollector(this, header, limit);
        return new DataCollector(this, header, limit);
    }
    // A content type that cannot be parsed does not fail the request; its body is collected raw.
    try {
        Mime::ContentType parsed(type, std::strlen(type), false);
        if (parsed.type().equals("application/x-www-form-urlencoded")) return new FormCollector(this, header, limit);
    } catch (std::exception const&) {
    }
    return new DataCollector(this, header, limit);
}

Endpoint* Handler::onConnect(Connection*, Header const&) { return nullptr; }

void Handler::onUpgrade(Connection* connection, Header const& header) {
    Endpoint* endpoint = onConnect(connection, header);
    // Without an endpoint, accept() is not called; both a null endpoint and a refused accept() end
    // in the 404 below.
    if (endpoint && connection->accept(header, endpoint)) return;
    connection->close(Features(header), 404, "");
}

} // namespace Tavolen::Httpd
