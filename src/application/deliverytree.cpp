#include "application/deliverytree.h"
#include "application/localips.h"
#include "config/file.h"
#include "config/sections.h"
#include "config/smtp.h"
#include "email/message.h"
#include "status/root.h"
#include "status/treesenders.h"
#include "status/wiredregistries.h"

namespace {

Status::WiredRegistries::Settings wiring(Config::File const& config, Smtp::Connections* connections) {
    Status::WiredRegistries::Settings settings;
    settings.connections = connections;
    settings.maxattempts = config.email().maxAttempts();
    settings.connectrate = int(config.smtp()->connectRate());
    return settings;
}

} // namespace

DeliveryTree::DeliveryTree(Tavolen::Event::Loop* loop, Config::File const& config, Rabbit::Connection* rabbit,
                           Smtp::Connections* connections, std::shared_ptr<Database::Snapshot> const& snapshot,
                           LocalIps const& ips, DeliveryState::Handler* handler)
    : loop_(loop),
      handler_(handler),
      registries_(std::make_unique<Status::WiredRegistries>(ips, wiring(config, connections))),
      loading_(this, 0.25, 0.25) {
    Status::Root::Settings settings;
    settings.resolver = config.resolver();
    root_ = std::make_unique<Status::Root>(loop, rabbit, settings, snapshot, nullptr, registries_.get());
    watch();
}

DeliveryTree::~DeliveryTree() {
    loading_.stop();
    release(true);
    root_.reset();
    registries_.reset();
}

void DeliveryTree::add(std::shared_ptr<Email::Message> const& message) {
    // a message that is not taken goes back to its source once the caller lets go of it
    if (paused()) return;
    root_->add(message);
}

void DeliveryTree::install(std::shared_ptr<Database::Snapshot> const& snapshot) {
    root_->install(snapshot);
    watch();
}

void DeliveryTree::install(LocalIps const& ips) {
    root_->install(ips);
    watch();
}

void DeliveryTree::release(bool stop) {
    if (stop) stopped_ = true;
    root_->release(true);
}

bool DeliveryTree::loading() const { return registries_->senderstree()->mtas().loading() != 0; }

void DeliveryTree::runqueues() { root_->runqueues(); }

bool DeliveryTree::paused() const { return paused_ || stopped_ || root_->paused(); }

void DeliveryTree::watch() {
    if (loading() && !loading_.active()) loading_.start(loop_);
}

void DeliveryTree::onExpired() {
    if (loading()) return;
    loading_.stop();
    if (handler_) handler_->onChanged(this);
}
