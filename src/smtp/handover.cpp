/*
 * Builds one JSON document from a message and its envelope, then has the recipients accepted or
 * rejected with it. Each outcome takes two passes over the recipients, and the handler hears of
 * completion after both, whichever branch ran.
 */
#include "smtp/handover.h"
#include <exception>
#include "email/address.h"
#include "email/received.h"

namespace Smtp {

using Tavolen::JSON::Value;

namespace {

// An absent parameter gives a default Value, not an empty string.
Value parameter(Arrival const& arrival, char const* name) {
    auto found = arrival.parameters.find(name);
    return found == arrival.parameters.end() ? Value() : Value(found->second);
}

} // namespace

void DirectHandover::process(Arrival const& arrival, Recipients& recipients, std::string const& text,
                             HandoverHandler* handler) {
    Value const ret = parameter(arrival, "RET");
    Value const envid = parameter(arrival, "ENVID");
    std::unique_ptr<Email::Received> received;
    try {
        received = std::make_unique<Email::Received>(arrival.time, text.data(), text.size());
        if (extract_) received->extract();
    } catch (std::exception const&) {
        // extract() can throw after the object was made; the reset makes both failures look alike,
        // and null then means unreadable text below.
        received.reset();
    }
    Value document(fjson_type_object);
    if (received) document = received->json().clone(true);
    document.set("envelope", arrival.sender ? Value(arrival.sender->utf8()) : Value(""));
    document.set("helo", Value(arrival.helo));
    document.set("connection", arrival.connection);
    if (!received) {
        // The last argument tells the two refusals apart: false for unreadable text, true when the
        // message was read but no recipient is accepting.
        recipients.reject(handler, true, document, ret, envid, false);
        recipients.reject(handler, false, document, ret, envid, false);
    } else if (!recipients.accepting()) {
        recipients.reject(handler, true, document, ret, envid, true);
        recipients.reject(handler, false, document, ret, envid, true);
    } else {
        bool const report = reports_ && received->report();
        recipients.accept(handler, true, document, ret, envid, arrival.sender.get(), report);
        recipients.accept(handler, false, document, ret, envid, arrival.sender.get(), report);
    }
    // Stays last: the text is only guaranteed to live until this call.
    handler->onHandedOver();
}

} // namespace Smtp
