#pragma once
// The sending-address registry of the root over the real `Mtas`: snapshot refreshes,
// releases and lookups pass to it; each new map of active addresses goes to the root,
// which answers the worker threads with it. Main loop only.
#include <memory>
#include "status/mtas/mtas.h"
#include "status/root/registries.h"

namespace Status {

class TreeSenders : public SenderRegistry, public Mtas::Handler {
public:
    TreeSenders(Root* root, MtaTree* tree, LocalIps const& ips, Local::ExternalMtas const& relays);
    ~TreeSenders() override;

    // SenderRegistry
    void refresh(LocalIps const& ips) override { mtas_.refresh(ips); }
    void refresh(Local::Names const& names) override { mtas_.refresh(names); }
    void refresh(Local::ExternalMtas const& relays) override { mtas_.refresh(relays); }
    void refresh(Local::Pauses const& pauses) override { mtas_.refresh(pauses); }
    void refresh(Local::Errors const& errors) override { mtas_.refresh(errors); }
    bool active(Tavolen::Dns::IpAddress const& address) const override { return mtas_.get(address) != nullptr; }
    std::shared_ptr<MtaInfo> info(Mta const* mta) const override;
    void norecipient(Mta* mta, Tags const& tags) override;
    void node(Tavolen::Dns::IpAddress const& local, Tavolen::Dns::IpAddress const& remote) override;
    void enforce(Tavolen::Dns::IpAddress const& local, MemberGroup* group) override;
    void release(bool all) override { mtas_.release(all); }
    void release(Tag const& tag) override { mtas_.release(tag); }
    ExtWatcher const* watchers() const override { return &mtas_; }

    // Email::Senders
    Mta* find(DNS::Ip const& address) const override;
    Mta* fallback() const override;

    // Mtas::Handler: the queues of every group run again for the new addresses
    void onChanged(Mtas const* mtas) override;

    Mtas& mtas() { return mtas_; }

private:
    Root* root_;
    Mtas mtas_;
};

} // namespace Status
