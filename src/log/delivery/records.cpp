/*
 * Turns each kind of record into two forms: named values for the text log's template, and unnamed
 * fields, in a fixed order under the kind number, for the record file. Records are made on the
 * thread that logs and written later on the writer thread, so they must hold whatever they need by
 * then. For web requests, Data's constructor builds the request text once and both forms read it
 * from there.
 */
#include "log/delivery/records.h"
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include "log/delivery/json.h"
#include "log/grindel/output.h"
#include "log/grindel/record.h"
#include "template/data.h"

namespace Log {

using Tavolen::JSON::Value;

namespace {

Grindel::Scalar stringScalar(std::string const& text) { return Grindel::Scalar(text.data(), text.size()); }

std::string utc(double seconds) { return Tavolen::Toolbox::DateTime(seconds).sql(); }

// the text of a member: "null" when absent
std::string member(Value const& object, char const* name) {
    if (object.type() != fjson_type_object) return "null";
    return object.get(name).str();
}

} // namespace

// ---------------------------------------------------------------------------------------

void Received::append(Value const& json) {
    // Without the member the text is "null", which is no known time form, so the record takes the
    // current time.
    std::string received = member(json, "received");
    // The writer thread reads the record's document while the caller's thread goes on
    // with its own (the session that published it lets go of it when the broker
    // confirmed, other copies of the message share its texts): the record keeps a copy
    // of its own, made here, that no other thread holds or changes.
    enqueue(ReceivedRecord(json.clone(true), Tavolen::Toolbox::DateTime(received.c_str()).seconds()));
}

void ReceivedRecord::write(Quillet::Data& data) const {
    data.assignManaged("json", new JsonWrapper(json_));
    // The type test keeps get away from a document that is not an object. A string counts as true
    // whatever it says, even "false".
    data.assign("report", Quillet::VariantValue(json_.type() == fjson_type_object && truth(json_.get("report"))));
    data.assign("date", Quillet::VariantValue(utc(time_)));
    data.assign("time", Quillet::VariantValue(time_));
}

Grindel::Output& ReceivedRecord::write(Grindel::Output& output) const {
    // With no object to ask, the empty Value makes member answer "null" for both addresses, so the
    // record keeps its six fields.
    Value connection = json_.type() == fjson_type_object ? json_.get("connection") : Value();
    Grindel::Record record(kind);
    // The fields carry no names, so a reader can tell them apart by position only; changing the
    // order changes the meaning of the file.
    record.add(stringScalar(utc(time_)))
        .add(stringScalar(member(json_, "message-id")))
        .add(stringScalar(member(json_, "envelope")))
        .add(stringScalar(member(json_, "recipient")))
        .add(stringScalar(member(connection, "remote-ip")))
        .add(stringScalar(member(connection, "local-ip")));
    output.add(record);
    return output;
}

// ---------------------------------------------------------------------------------------

void DownloadRecord::write(Quillet::Data& data) const {
    data.assign("url", Quillet::VariantValue(url_));
    data.assign("time", Quillet::VariantValue(time_));
    data.assign("date", Quillet::VariantValue(utc(time_)));
}

Grindel::Output& DownloadRecord::write(Grindel::Output& output) const {
    Grindel::Record record(kind);
    // The time goes in as a number here, whereas the received and web records store theirs as date
    // text.
    record.add(stringScalar(url_)).add(Grindel::Scalar(time_));
    output.add(record);
    return output;
}

// ---------------------------------------------------------------------------------------

WwwRecord::Data::Data(Tavolen::Toolbox::DateTime time, Tavolen::Dns::IpAddress address, char const* method,
                      char const* resource, char const* authentication)
    : time_(time), address_(std::move(address)), request_(buffer_) {
    // "%s" must not be given a null pointer.
    if (!method) method = "";
    if (!resource) resource = "";
    // The result is the full length without the closing zero, even when the text was cut. "GET"
    // with a resource of 1019 characters needs 1023 and fits the 1024 bytes; one character more
    // needs 1024, and the text is printed again into a block of 1025.
    int needed = std::snprintf(buffer_, sizeof buffer_, "%s %s", method, resource);
    if (needed < 0) {
        buffer_[0] = 0;
    } else if (size_t(needed) >= sizeof buffer_) {
        request_ = static_cast<char*>(std::malloc(size_t(needed) + 1));
        if (!request_) throw std::bad_alloc();
        std::snprintf(request_, size_t(needed) + 1, "%s %s", method, resource);
    }
    std::snprintf(authentication_, sizeof authentication_, "%s", authentication ? authentication : "none");
}

WwwRecord::Data::~Data() {
    // request_ points either into this object or to a malloc block, and only the block may be
    // freed. This is also why Data cannot be copied: a copy would point into the other object's
    // buffer or free its block twice.
    if (request_ != buffer_) std::free(request_);
}

std::string WwwRecord::Data::ip() const {
    char text[INET6_ADDRSTRLEN];
    // An address of version 0 passes as IPv4 here but is refused below before inet_ntop sees it;
    // errno is set by hand so that strerror has a reason to give.
    int family = address_.version() == 6 ? AF_INET6 : AF_INET;
    void const* bytes = family == AF_INET6 ? static_cast<void const*>(static_cast<in6_addr const*>(address_))
                                           : static_cast<void const*>(static_cast<in_addr const*>(address_));
    if (address_.version() == 0) errno = EAFNOSUPPORT;
    if (address_.version() == 0 || !inet_ntop(family, bytes, text, sizeof text)) {
        throw std::runtime_error(std::strerror(errno));
    }
    return text;
}

void WwwRecord::Data::write(Quillet::Data& data) const {
    data.assign("date", Quillet::VariantValue(std::string(time_.sql())));
    data.assign("ip", Quillet::VariantValue(ip()));
    data.assign("request", Quillet::VariantValue(request_));
    data.assign("authentication", Quillet::VariantValue(authentication_));
}

Grindel::Output& WwwRecord::Data::write(Grindel::Output& output) const {
    // Taken first because ip may throw: nothing has been added to the output by then.
    std::string address = ip();
    Grindel::Record record(kind);
    record.add(stringScalar(address))
        .add(stringScalar(time_.sql()))
        .add(stringScalar(request_))
        .add(stringScalar(authentication_));
    output.add(record);
    return output;
}

} // namespace Log
