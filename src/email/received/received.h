#pragma once
// The queue document of a message the system received (by SMTP, from the pickup
// directory or on standard input): the message parsed in place, its "x-pv-" header
// lines turned into document members, its extracted summary, its envelope sender and
// header recipients, and the message text under "mime".
#include <cstddef>
#include <functional>
#include "base/json/value.h"
#include "mime/signature.h"
#include "mime/object.h"

namespace Tavolen::Mime {
class AuthenticationResults;
}

namespace Email {

class Received {
public:
    // Parses the data in place: the caller keeps it alive and unchanged while this
    // object lives. Starts the document with "hostname" and "received" (UTC, whole
    // seconds). Throws the MIME parser's errors ("Empty header" for empty data).
    Received(double time, char const* data, std::size_t size);
    virtual ~Received() = default;

    Received(Received const&) = delete;
    Received& operator=(Received const&) = delete;

    // the document, with "mime" added or renewed first when it is not current
    Tavolen::JSON::Value const& json() const;

    // applies and removes the x-pv- header lines, stores "extracted"; true when a line
    // was removed
    bool extract();

    // a member of the receiver's own (replacing one of that name); "mime" is not touched
    void set(char const* name, Tavolen::JSON::Value const& value) { document_.set(name, value); }

    // puts the results in front of all header lines
    void add(Tavolen::Mime::AuthenticationResults const& results);

    // removes the header lines the predicate picks (the next "mime" is encoded again
    // when one went); returns how many went
    std::size_t remove(std::function<bool(Tavolen::Mime::Line const&)> const& predicate);

    // calls the callback with each address of the To, Cc and Bcc lines (in that order
    // of names, header order within each); a line that does not parse, or whose
    // callback throws, is passed over from there on. Returns the calls that returned.
    std::size_t recipients(std::function<void(Tavolen::JSON::Value const&)> const& callback) const;

    // the document's "envelope" when it is a string, else the address of the first
    // Return-Path, From or Sender line that parses as a mailbox, else null
    Tavolen::JSON::Value envelope() const;

    // whether the message is a delivery status notification, a feedback report or a
    // DMARC report; never throws
    bool report() const;

    // open to the receivers: the parsed message, its header and its signatures
    mutable Tavolen::Mime::Object mimeObject;
    Tavolen::Mime::Object::ExtHeader& header;
    Tavolen::Mime::DkimSignatures dkimSignatures;

private:
    mutable Tavolen::JSON::Value document_;
    char const* data_;
    std::size_t size_;
    mutable bool mimeAdded_ = false;
    bool headersChanged_ = false;
};

} // namespace Email
