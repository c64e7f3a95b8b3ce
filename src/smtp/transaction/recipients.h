#pragma once
// The recipients of one incoming SMTP transaction with their DSN parameters, and the
// per-recipient documents that are handed to the session for publication or refusal.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>
#include "base/json/value.h"
#include "plugin/handles.h"

namespace Email {
class Address;
}
namespace Local {
class Address;
}

namespace Smtp {

class Command;

// One accepted RCPT TO (plug-ins see it as an address).
class Recipient : public PV_Address {
public:
    Recipient(std::shared_ptr<Email::Address> address, Tavolen::JSON::Value notify, Tavolen::JSON::Value orcpt,
              bool local, Tavolen::JSON::Value routing);
    Recipient(Recipient const&) = delete;
    Recipient& operator=(Recipient const&) = delete;
    ~Recipient() override = default;

    // the address's UTF-8 form; null when not set
    char const* email() const override;
    bool local() const override { return local_; }
    // moves the recipient to the other group (plug-ins may)
    void setLocal(bool local) override { local_ = local; }

    std::shared_ptr<Email::Address> const& address() const { return address_; }
    // a JSON string with the UTF-8 form
    Tavolen::JSON::Value const& text() const { return text_; }
    // NOTIFY as given, or JSON null
    Tavolen::JSON::Value const& notify() const { return notify_; }
    // ORCPT as the client sent it, or JSON null
    Tavolen::JSON::Value const& orcpt() const { return orcpt_; }
    // the local entry's routing key, or JSON null (the default local queue)
    Tavolen::JSON::Value const& routing() const { return routing_; }

private:
    std::shared_ptr<Email::Address> address_;
    Tavolen::JSON::Value text_;
    Tavolen::JSON::Value notify_;
    Tavolen::JSON::Value orcpt_;
    bool local_;
    Tavolen::JSON::Value routing_;
};

// What the session does with the documents of a group.
class Publication {
public:
    virtual ~Publication() = default;
    // an accepted recipient's document, with its position in the transaction
    virtual void onReceived(unsigned long index, Recipient* recipient, Tavolen::JSON::Value& document,
                            bool report) = 0;
    // a refused recipient's document; refused: true for a transaction refused because
    // of a recipient, false for data that is no message
    virtual void onRejected(unsigned long index, Tavolen::JSON::Value const& document, bool refused) = 0;
};

class Recipients {
public:
    // dsn: DSN parameters are advertised, so they go into the documents
    explicit Recipients(bool dsn) : dsn_(dsn) {}
    Recipients(Recipients const&) = delete;
    Recipients& operator=(Recipients const&) = delete;
    virtual ~Recipients() = default;

    // An accepted RCPT TO with the local entry of its address (or none). Returns the
    // new recipient, or null when the command carries no address.
    Recipient* add(Command const& command, Local::Address const* entry);
    // the same with the local flag and routing value given directly
    Recipient* add(Command const& command, bool local, Tavolen::JSON::Value const& routing);
    // the session refused the last added command after all
    void removeLast();
    // a new transaction: no recipients, accepting again
    void reset();

    // false once a recipient was accepted only because refused mail is queued: then
    // every recipient of the transaction is refused after the data
    bool accepting() const { return accept_; }
    void setAccepting(bool accept) { accept_ = accept; }

    // an accepted recipient with this address already (domains compared caseless)
    bool contains(Email::Address const& address) const;

    std::size_t size() const { return list_.size(); }
    Recipient* operator[](std::size_t index) const { return list_[index].get(); }
    std::size_t local() const;
    std::size_t nonlocal() const;
    // local recipients whose NOTIFY holds "SUCCESS" (case-sensitive)
    std::size_t notifications() const;

    // Hands one document per recipient of the group (true: local) to the session, in
    // list order. The documents share the message's texts (its "mime" above all). envelope: the sender, null for the null sender. Always true.
    bool accept(Publication* session, bool group, Tavolen::JSON::Value const& message,
                Tavolen::JSON::Value const& ret, Tavolen::JSON::Value const& envid, Email::Address const* envelope,
                bool report);
    // The same for a refused group, without the "extracted" additions. Always true.
    bool reject(Publication* session, bool group, Tavolen::JSON::Value const& message,
                Tavolen::JSON::Value const& ret, Tavolen::JSON::Value const& envid, bool refused) const;

private:
    Tavolen::JSON::Value document(Recipient const& recipient, Tavolen::JSON::Value const& message,
                                  Tavolen::JSON::Value const& ret, Tavolen::JSON::Value const& envid) const;

    bool dsn_;
    bool accept_ = true;
    std::vector<std::unique_ptr<Recipient>> list_;
};

} // namespace Smtp
