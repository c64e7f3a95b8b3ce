/*
 * Keeps a transaction's recipients in the order they were added and builds a separate JSON
 * document for each from the one received message. add turns a parsed command into an entry;
 * accept and reject then walk the list for one group, local or not, and pass what document()
 * builds to the session. Covering all recipients takes one call per group. The list stays filled
 * afterwards until reset, which also restores the accepting flag.
 */
#include "smtp/transaction/recipients.h"
#include <strings.h>
#include <cstring>
#include "email/message/address.h"
#include "email/message/extracted.h"
#include "local/addresses.h"
#include "smtp/transaction/command.h"

namespace Smtp {

using Tavolen::JSON::Value;

// address_ is declared before text_ and so is initialised first; text_ has to read the member,
// because the parameter has been moved from by then.
Recipient::Recipient(std::shared_ptr<Email::Address> address, Value notify, Value orcpt, bool local, Value routing)
    : address_(std::move(address)),
      text_(address_ ? Value(address_->utf8()) : Value()),
      notify_(std::move(notify)),
      orcpt_(std::move(orcpt)),
      local_(local),
      routing_(std::move(routing)) {}

char const* Recipient::email() const { return text_.type() == fjson_type_string ? text_.c_str() : nullptr; }

namespace {

// a keyword list (NOTIFY) as its readers compare it: in upper case
std::string upper(char const* value) {
    // Changes ASCII letters only: "success,delay" becomes "SUCCESS,DELAY", which lets
    // notifications() search with a plain strstr.
    std::string out(value);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return out;
}

} // namespace

Recipient* Recipients::add(Command const& command, Local::Address const* entry) {
    return add(command, entry != nullptr, entry ? entry->routingkey() : Value());
}

Recipient* Recipients::add(Command const& command, bool local, Value const& routing) {
    // Refusing here keeps null addresses out of the list, which accept relies on when it
    // dereferences them.
    if (!command.address()) return nullptr;
    char const* notify = command["NOTIFY"];
    char const* orcpt = command["ORCPT"];
    list_.push_back(std::make_unique<Recipient>(command.address(), notify ? Value(upper(notify)) : Value(),
                                                orcpt ? Value(orcpt) : Value(), local, routing));
    return list_.back().get();
}

void Recipients::removeLast() {
    if (!list_.empty()) list_.pop_back();
}

void Recipients::reset() {
    list_.clear();
    accept_ = true;
}

bool Recipients::contains(Email::Address const& address) const {
    std::string const wanted = address.utf8();
    std::size_t const at = wanted.rfind('@');
    for (auto const& recipient : list_) {
        if (!recipient->address()) continue;
        std::string const given = recipient->address()->utf8();
        // the local part as written, the domain in any case
        if (given.size() != wanted.size() || given.rfind('@') != at) continue;
        if (given.compare(0, at, wanted, 0, at) != 0) continue;
        if (at == std::string::npos || strcasecmp(given.c_str() + at, wanted.c_str() + at) == 0) return true;
    }
    return false;
}

std::size_t Recipients::local() const {
    std::size_t count = 0;
    for (auto const& recipient : list_) count += recipient->local() ? 1 : 0;
    return count;
}

std::size_t Recipients::nonlocal() const { return list_.size() - local(); }

std::size_t Recipients::notifications() const {
    std::size_t count = 0;
    for (auto const& recipient : list_) {
        Value const& notify = recipient->notify();
        if (recipient->local() && notify.type() == fjson_type_string && std::strstr(notify.c_str(), "SUCCESS"))
            ++count;
    }
    return count;
}

Value Recipients::document(Recipient const& recipient, Value const& message, Value const& ret,
                           Value const& envid) const {
    // The copy shares the message's texts (above all "mime", the whole message) with
    // the other recipients' copies; objects and arrays are copied, so that changing one
    // copy (plug-ins may) never changes another. Texts are replaced, never changed.
    Value clone(fjson_type_object);
    // Anything but an object contributes no members; the copy then starts empty.
    if (message.type() == fjson_type_object)
        message.members([&clone](char const* name, Value const& value) {
            bool const container = value.type() == fjson_type_object || value.type() == fjson_type_array;
            clone.set(name, container ? value.clone(true) : value);
        });
    clone.set("recipient", recipient.text());
    // a "dsn" taken from the message's own headers wins
    if (!dsn_ || clone.contains("dsn")) return clone;
    auto given = [](Value const& value) { return value.type() != fjson_type_null; };
    // With no parameter at all the document gets no "dsn" member rather than an empty one.
    if (!given(recipient.notify()) && !given(recipient.orcpt()) && !given(ret) && !given(envid)) return clone;
    Value dsn(fjson_type_object);
    if (given(recipient.notify())) dsn.set("notify", recipient.notify());
    if (given(recipient.orcpt())) dsn.set("orcpt", recipient.orcpt());
    if (given(ret)) dsn.set("ret", ret);
    if (given(envid)) dsn.set("envid", envid);
    clone.set("dsn", dsn);
    return clone;
}

bool Recipients::accept(Publication* session, bool group, Value const& message, Value const& ret, Value const& envid,
                        Email::Address const* envelope, bool report) {
    // An empty object stands for the null sender.
    Value const sender = envelope ? Email::Extracted(*envelope).value() : Value(fjson_type_object);
    // The index counts the whole list, not the group: for local, remote, local the local group is
    // reported as 0 and 2.
    for (std::size_t index = 0; index < list_.size(); ++index) {
        Recipient* recipient = list_[index].get();
        if (recipient->local() != group) continue;
        Value clone = document(*recipient, message, ret, envid);
        // An "extracted" object from the message was deep-copied by document(), so adding this
        // recipient leaves the other documents alone.
        Value extracted = clone.get("extracted");
        bool const fresh = extracted.type() != fjson_type_object;
        if (fresh) extracted = Value(fjson_type_object);
        extracted.set("recipient", Email::Extracted(*recipient->address()).value());
        // Cloned for each recipient, so that a change to one document's envelope does not reach
        // the next.
        extracted.set("envelope", sender.clone(true));
        if (fresh) clone.set("extracted", extracted);
        session->onReceived(index, recipient, clone, report);
    }
    return true;
}

bool Recipients::reject(Publication* session, bool group, Value const& message, Value const& ret, Value const& envid,
                        bool refused) const {
    for (std::size_t index = 0; index < list_.size(); ++index) {
        Recipient const& recipient = *list_[index];
        if (recipient.local() != group) continue;
        session->onRejected(index, document(recipient, message, ret, envid), refused);
    }
    return true;
}

} // namespace Smtp
