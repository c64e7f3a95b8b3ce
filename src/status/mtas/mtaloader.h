#pragma once
// The first reverse lookup of a new sending address, before its node exists: reports
// the information made from the name found (or from the failure) exactly once. A lookup
// that has no answer within `patience` seconds (no name server answers) reports a
// temporary failure then: the address is made, parks its messages and looks its name up
// again later, and mail from the other addresses goes on meanwhile.
#include <memory>
#include "base/event/watchers.h"
#include "dns/resolver/handler.h"
#include "dns/resolver/ipaddress.h"

namespace Local {
class ExternalMta;
}

namespace Status {

class MtaInfo;
class MtaTree;

class MtaLoader : public Tavolen::Dns::Handler, private Tavolen::Event::TimerHandler {
public:
    // seconds a first lookup is waited for (on a tree whose clock has a loop)
    static constexpr double patience = 10.0;

    class Handler {
    public:
        // the loader may be destroyed inside this call
        virtual void onLoaded(Tavolen::Dns::IpAddress const& address, std::shared_ptr<MtaInfo> const& info,
                              std::shared_ptr<Local::ExternalMta> const& external) = 0;

    protected:
        virtual ~Handler() = default;
    };

    // starts the lookup at once
    MtaLoader(MtaTree* tree, Tavolen::Dns::IpAddress const& address, std::shared_ptr<Local::ExternalMta> external,
              Handler* handler);
    MtaLoader(MtaLoader const&) = delete;
    MtaLoader& operator=(MtaLoader const&) = delete;
    // a lookup still running reports to nobody
    virtual ~MtaLoader();

    void onResolved(Tavolen::Dns::IpAddress const& address, Tavolen::Dns::Hostname&& hostname) override;
    void onError(Tavolen::Dns::IpAddress const& address, Tavolen::Dns::Error error, char const* message) override;
    using Tavolen::Dns::Handler::onError;
    using Tavolen::Dns::Handler::onResolved;

    Tavolen::Dns::IpAddress const& address() const { return address_; }

private:
    void report(std::shared_ptr<MtaInfo> const& info);
    // no answer within the patience: a temporary failure
    void onExpired() override;

    MtaTree* tree_;
    Handler* handler_;
    Tavolen::Dns::IpAddress address_;
    std::shared_ptr<Local::ExternalMta> external_;
    Tavolen::Event::TimerWatcher timer_;
    bool done_ = false;
};

} // namespace Status
