#include <memory>
#include "config/sections/rabbit.h"
#include "rabbit/clients/operation.h"
#include "rabbit/clients/publishers.h"
#include "web/context/authenticated.h"
#include "web/request/connection.h"
#include "web/context/context.h"
#include "web/v1/v1.h"

namespace Web::V1 {

void Inject::onGet(Context*, Connection& connection, Header const&) { connection.close(405); }

void Inject::onPost(Context*, Connection& connection, Header const&, Variables const&) {
    connection.close(400, "the body must be a JSON object");
}

void Inject::onPost(Context* context, Connection& connection, Header const&, Authenticated const& authenticated,
                    Value const& json) {
    if (json.type() != fjson_type_object) return connection.close(400, "the body must be a JSON object");
    // the caller's document as sent; only "http" is ours
    Value document = json.clone(false);
    Value http(fjson_type_object);
    http.set("autentication", Value(authenticated.user()));
    http.set("remote-ip", Value(connection.peer()));
    http.set("remote-port", Value(static_cast<int>(connection.port())));
    document.set("http", http);
    context->application([context, connection, document](Application*) mutable {
        Rabbit::Publishers* publishers = context->host() ? context->host()->publishers() : nullptr;
        if (!publishers || publishers->size() == 0) return connection.close(503);
        Rabbit::Publisher& publisher = publishers->next();
        // without an inbox queue nothing would be sent: no success for that
        if (publisher.rabbit().inbox().empty()) return connection.close(503);
        // answered once the broker has confirmed the document (or lost it); a client that
        // goes away before takes back what is not yet written to the broker, so that its
        // retry finds no copy of this one queued (a copy written already stays)
        auto withdrawal = std::make_shared<Rabbit::Withdrawable>();
        connection.whenLost([withdrawal] { withdrawal->withdraw(); });
        publisher.toInbox(
            document,
            [connection](bool confirmed) mutable {
                if (confirmed) connection.response(200);
                else connection.close(503);
            },
            withdrawal);
    });
}

void Inject::onDelete(Context*, Connection& connection, Header const&, Variables const&) { connection.close(405); }

void Inject::onDelete(Context*, Connection& connection, Header const&, Value const&) { connection.close(405); }

} // namespace Web::V1
