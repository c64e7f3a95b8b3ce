#include "status/mtas/mtaloader.h"
#include "status/mtas/externalmtainfo.h"
#include "status/core/mtainfo.h"
#include "status/mtas/mtatree.h"
#include "status/core/clock.h"

namespace Status {

MtaLoader::MtaLoader(MtaTree* tree, Tavolen::Dns::IpAddress const& address,
                     std::shared_ptr<Local::ExternalMta> external, Handler* handler)
    : tree_(tree), handler_(handler), address_(address), external_(std::move(external)), timer_(this, patience) {
    if (auto* loop = tree_->clock()->loop()) timer_.start(loop);
    tree_->reverse(address_, this);
}

MtaLoader::~MtaLoader() {
    timer_.stop();
    if (!done_) tree_->cancel(this);
}

void MtaLoader::onExpired() {
    if (done_) return;
    tree_->cancel(this);
    onError(address_, Tavolen::Dns::Temporary, nullptr);
}

void MtaLoader::onResolved(Tavolen::Dns::IpAddress const&, Tavolen::Dns::Hostname&& hostname) {
    if (external_) report(std::make_shared<ExternalMtaInfo>(address_, hostname, false, *external_));
    else report(std::make_shared<MtaInfo>(address_, hostname, false));
}

void MtaLoader::onError(Tavolen::Dns::IpAddress const&, Tavolen::Dns::Error error, char const*) {
    if (external_) report(std::make_shared<ExternalMtaInfo>(address_, error, *external_));
    else report(std::make_shared<MtaInfo>(address_, error));
}

void MtaLoader::report(std::shared_ptr<MtaInfo> const& info) {
    if (done_) return;
    done_ = true;
    timer_.stop();
    // copies: this object may go inside the call
    Tavolen::Dns::IpAddress address = address_;
    std::shared_ptr<Local::ExternalMta> external = external_;
    handler_->onLoaded(address, info, external);
}

} // namespace Status
