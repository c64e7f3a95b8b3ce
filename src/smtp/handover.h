#pragma once
// Where a session hands a complete message: the checks and publication of an incoming
// transaction. The session gives the envelope, the recipients and the message text and
// hears, recipient by recipient, what became of each (through `Publication`), then once
// that the hand-over is complete. `DirectHandover` publishes the message as it came.
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include "base/json/value.h"
#include "smtp/recipients.h"

namespace Email {
class Address;
}

namespace Smtp {

// The envelope of one incoming transaction as the session collected it.
class Arrival {
public:
    Arrival() = default;
    Arrival(Arrival const&) = delete;
    Arrival& operator=(Arrival const&) = delete;
    virtual ~Arrival() = default;

    // the worker loop's time when the data ended
    double time = 0;
    std::string helo;
    // null for the null sender
    std::shared_ptr<Email::Address> sender;
    // the MAIL parameters (RET, ENVID, BODY, SMTPUTF8 ...)
    std::map<std::string, std::string> parameters;
    // the connection description
    Tavolen::JSON::Value connection;
};

// The session's side: the per-recipient outcome plus the end of the hand-over.
class HandoverHandler : public Publication {
public:
    // every recipient has been reported; runs on the session's loop, exactly once per
    // `Handover::process`, perhaps inside it
    virtual void onHandedOver() = 0;
};

class Handover {
public:
    virtual ~Handover() = default;
    // One complete message of the transaction. The text stays alive and unchanged until
    // onHandedOver.
    virtual void process(Arrival const& arrival, Recipients& recipients, std::string const& text,
                         HandoverHandler* handler) = 0;
};

// Publishes the message as it came: one document per recipient, local ones first,
// without any checks. Text that cannot be read as a message refuses every recipient.
class DirectHandover : public Handover {
public:
    // extract: apply the "x-pv-" header lines; reports: reports have a queue of their own
    DirectHandover(bool extract, bool reports) : extract_(extract), reports_(reports) {}
    void process(Arrival const& arrival, Recipients& recipients, std::string const& text,
                 HandoverHandler* handler) override;

private:
    bool extract_;
    bool reports_;
};

} // namespace Smtp
