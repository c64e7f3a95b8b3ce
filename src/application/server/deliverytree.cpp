/*
 * Builds and runs the delivery tree behind the application's narrow interface. Messages enter
 * through add() and reach the root unless a pause or the final release holds them out. Snapshots
 * and local addresses are passed on to the root, and each may start new address lookups, so a
 * polling timer is armed again and the handler is told once none is left. Saved changes come back
 * from the saver through onSaved(), which informs the tick and asks the reloader for the parts
 * that matter to others. The root, registries, tick and saver hold plain pointers to one another,
 * so construction and teardown order matter.
 */
#include "application/server/deliverytree.h"
#include "network/localips/localips.h"
#include "config/files/file.h"
#include "config/sections/sections.h"
#include "config/sections/smtp.h"
#include "base/logging/global.h"
#include "base/logging/log.h"
#include "dns/core/ip.h"
#include "email/message/message.h"
#include "status/root/domain.h"
#include "status/node/mtadomaingroup.h"
#include "status/route/mtaip.h"
#include "status/root/root.h"
#include "status/wiring/treesaver.h"
#include "status/wiring/treesenders.h"
#include "status/wiring/wiredregistries.h"
#include "status/wiring/wiredtick.h"

namespace {

Status::WiredRegistries::Settings wiring(Config::File const& config, Smtp::Connections* connections,
                                         Database::Saver* saver) {
    Status::WiredRegistries::Settings settings;
    settings.connections = connections;
    settings.saver = saver;
    settings.maxattempts = config.email().maxAttempts();
    settings.connectrate = int(config.smtp()->connectRate());
    return settings;
}

// the saver of the configuration database (none without one)
std::unique_ptr<Database::Saver> makeSaver(Tavolen::Event::Loop* loop, Config::File const& config,
                                           Database::SaveHandler* handler) {
    auto const& database = config.database();
    // Null is a normal result: treesaver_ then stays null too, and the registries and the tick are
    // handed null pointers in place of the savers.
    if (!database.configured()) return nullptr;
    return std::make_unique<Database::Saver>(loop, database.dsn(), config.rabbit(), database.identifier().value(),
                                             handler);
}

} // namespace

// The initializers run in the order of the member declarations: saver_ must exist before
// treesaver_ and registries_, which both take its raw pointer. The root and tick follow in the
// body because they need the finished registries. The handler is not called from here; when
// nothing is loading at the end it hears nothing, so the caller has to ask loading() itself.
DeliveryTree::DeliveryTree(Tavolen::Event::Loop* loop, Config::File const& config, Rabbit::Connection* rabbit,
                           Smtp::Connections* connections, std::shared_ptr<Database::Snapshot> const& snapshot,
                           LocalIps const& ips, DeliveryState::Handler* handler, Email::Cluster* cluster)
    : loop_(loop),
      handler_(handler),
      saver_(makeSaver(loop, config, this)),
      treesaver_(saver_ ? std::make_unique<Status::TreeSaver>(saver_.get()) : nullptr),
      registries_(std::make_unique<Status::WiredRegistries>(ips, wiring(config, connections, saver_.get()))),
      loading_(this, 0.25, 0.25) {
    Status::Root::Settings settings;
    settings.resolver = config.resolver();
    if (auto const* smtp = config.smtp(); smtp && smtp->sink().ip()) settings.sink = *smtp->sink().ip();
    root_ = std::make_unique<Status::Root>(loop, rabbit, settings, snapshot, cluster, registries_.get());
    // saved pauses and suppressions reach the cluster through the reloader (onSaved), not the tick
    tick_ = std::make_unique<Status::WiredTick>(root_.get(), registries_.get(), treesaver_.get(), nullptr,
                                                double(config.server().cleanupInterval()));
    watch();
    // the outbox waits for the first lookups: say so now, not when they time out
    if (!loading()) return;
    std::string addresses;
    for (auto const& address : registries_->senderstree()->mtas().lookingUp()) {
        DNS::Printable text(address);
        addresses += (addresses.empty() ? "" : ", ") + std::string(text.data(), text.size());
    }
    Tavolen::Logging::Proxy(Global::log, Tavolen::Logging::info)
        << "Taking no messages until the host names of the sending addresses " << addresses
        << " are looked up (at most " << Status::MtaLoader::patience
        << " s; an address named in the mtanames table needs no lookup)" << std::endl;
}

Status::Mtas const* DeliveryTree::mtas() const {
    auto* senders = registries_ ? registries_->senderstree() : nullptr;
    return senders ? &senders->mtas() : nullptr;
}

// The domain takes precedence: when one is given, the remote address is ignored, even if the
// domain has no group yet.
void DeliveryTree::revive(Tavolen::Dns::IpAddress const& local, Tavolen::Dns::Hostname const* domain,
                          Tavolen::Dns::IpAddress const* remote) {
    auto* senders = registries_ ? registries_->senderstree() : nullptr;
    Status::Mta* mta = senders && root_ ? senders->mtas().get(local) : nullptr;
    if (!mta) return;
    if (domain) {
        // the group of a domain still resolving is not known yet: nothing to revive
        auto const* group = root_->domains().get(*domain, false).domaingroup();
        if (!group) return;
        if (auto* node = dynamic_cast<Status::MtaDomainGroup*>(
                mta->domaingroup(const_cast<Status::DomainGroup*>(group), true)))
            node->revive();
        return;
    }
    if (!remote) return;
    if (auto* route = dynamic_cast<Status::MtaIp*>(mta->ip(*remote))) route->revive();
}

// Teardown runs against the pointers: the tick goes before the root, registries and tree saver it
// was given, the root before the registries, and the saver last because the tree saver writes
// through it.
DeliveryTree::~DeliveryTree() {
    loading_.stop();
    // the last save (within the 5-second rule), a running cleanup pass ends
    tick_.reset();
    release(true);
    root_.reset();
    registries_.reset();
    // the last facts go with the saver's final flush
    treesaver_.reset();
    saver_.reset();
}

void DeliveryTree::add(std::shared_ptr<Email::Message> const& message) {
    // a message that is not taken goes back to its source once the caller lets go of it
    if (paused()) return;
    root_->add(message);
}

void DeliveryTree::install(std::shared_ptr<Database::Snapshot> const& snapshot) {
    // a new snapshot ends a running cleanup pass
    if (tick_) tick_->tick().interrupt();
    // The snapshot can bring sending addresses that need a lookup, hence the watch() after it.
    root_->install(snapshot);
    watch();
}

void DeliveryTree::install(LocalIps const& ips) {
    root_->install(ips);
    watch();
}

void DeliveryTree::release(bool stop) {
    // Nothing sets stopped_ back to false, so from here on paused() stays true and add() takes no
    // message, whatever pause(false) says later.
    if (stop) stopped_ = true;
    root_->release(true);
}

bool DeliveryTree::loading() const { return registries_->senderstree()->mtas().loading() != 0; }

void DeliveryTree::runqueues() { root_->runqueues(); }

bool DeliveryTree::paused() const { return paused_ || stopped_ || root_->paused(); }

void DeliveryTree::watch() {
    // A timer that is already running is left alone, so several installs in a row share one wait
    // and lead to one report.
    if (loading() && !loading_.active()) loading_.start(loop_);
}

void DeliveryTree::onSaved(Database::UpdateFlag const& flag) {
    // The saver can outlive the tick: tick_ is null until the constructor has built it and again
    // once the destructor has reset it.
    if (tick_) tick_->tick().onSaved(flag);
    Database::UpdateFlag reload;
    // Only these three parts are passed on. A save that changed capacities and some other part
    // reloads capacities alone, and one that changed none of the three leaves reload.flags at 0
    // and calls nothing.
    for (auto bit : {Database::UpdateFlag::capacities, Database::UpdateFlag::pauses, Database::UpdateFlag::suppressions})
        if (flag.has(bit)) reload |= Database::UpdateFlag(bit);
    if (reload.flags != 0 && reload_) reload_(reload);
}

// Runs every quarter second while addresses load. The timer is stopped before the handler is
// called, so an install made from within the handler can start it again through watch().
void DeliveryTree::onExpired() {
    if (loading()) return;
    loading_.stop();
    if (handler_) handler_->onChanged(this);
}
