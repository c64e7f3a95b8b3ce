#include "application/server/application.h"
#include <algorithm>
#include <chrono>
#include "template/template.h"
#include <ev.h>
#include <stdexcept>
#include <thread>
#include "application/server/deliverytree.h"
#include "network/localips/ipmonitor.h"
#include "application/server/poolrole.h"
#include "application/server/smtpservice.h"
#include "application/process/user.h"
#include "base/event/loop.h"
#include "base/event/watchers.h"
#include "base/logging/global.h"
#include "base/logging/log.h"
#include "base/toolbox/threadproperties.h"
#include "cluster/connection.h"
#include "config/files/dirmonitor.h"
#include "config/files/file.h"
#include "config/sections/log.h"
#include "config/sections/rabbit.h"
#include "config/sections/sections.h"
#include "config/sections/web.h"
#include "config/sections/smtp.h"
#include "database/snapshot.h"
#include "email/loader/loader.h"
#include "log/delivery/attempts.h"
#include "log/delivery/files.h"
#include "log/delivery/records.h"
#include "rabbit/clients/connection.h"
#include "rabbit/clients/operation.h"
#include "rabbit/clients/record.h"
#include "responsive/downloads/swayform.h"
#include "smtp/client/client.h"
#include "spool/directory.h"
#include "status/mtas/mta.h"
#include "status/core/mtainfo.h"
#include "status/mtas/mtas.h"
#include "status/root/root.h"
#include "threads/context.h"
#include "threads/pool.h"
#include "webpush/notifications.h"
#include "web/server/host.h"
#include "web/live/pool.h"
#include "web/tree/spytree.h"
#include "web/server/server.h"
#include "web/tree/treenodes.h"

// Ends the main loop at loopBound after the stop began, whatever still holds it (a
// consumer whose messages do not settle, a close that the broker does not answer): the
// teardown, each phase bounded, does the rest. It never keeps the loop running itself.
struct Application::LoopGuard : Tavolen::Event::TimerHandler {
    explicit LoopGuard(Application* application) : app(application), timer(this, loopBound) {
        timer.start(app->loop_);
        app->loop_->unref();
    }
    ~LoopGuard() { disarm(); }
    // the loop's reference back before the timer stops
    void disarm() {
        if (!timer.active()) return;
        app->loop_->ref();
        timer.stop();
    }
    void onExpired() override {
        // a timer that ran out has stopped: the loop gets its reference back
        app->loop_->ref();
        Tavolen::Logging::Proxy(Global::log, Tavolen::Logging::warning)
            << "[Shutdown] The broker or cluster connection has not closed within " << loopBound
            << " seconds of the stop; the teardown goes on without it" << std::endl;
        app->loop_->stop();
    }
    Application* app;
    Tavolen::Event::TimerWatcher timer;
};

// The switchboard's roles over the real components. Each reaches its component through
// the application, so that a role called before its component exists does nothing.
struct Application::Roles {
    struct Intake : Switchboard::Intake {
        Application* app;
        void resume() override {
            if (app->rabbit_) app->rabbit_->resume();
        }
        void pause() override {
            if (app->rabbit_) app->rabbit_->pause();
        }
        void stop() override {
            // outgoing sessions that wait for a silent server end within seconds, not
            // at their time-out, while the intake winds down (a message on its way is
            // given until the drain's bound)
            app->stopOutgoing();
            if (app->rabbit_) app->rabbit_->stop();
        }
        void rewrites(std::shared_ptr<Rewrites::Settings const> const& settings) override {
            if (!app->rabbit_) return;
            for (auto& consumer : app->rabbit_->consumers()) consumer.rewrites(settings);
            app->rabbit_->publishers().assign(settings);
        }
    };
    struct Configuration : Switchboard::Configuration {
        Application* app;
        void stop() override {
            if (app->loader_) app->loader_->stop();
        }
        void reload(Database::UpdateFlag const& flag) override {
            if (app->loader_) app->loader_->reload(flag);
        }
        std::shared_ptr<Rewrites::Settings const> rewrites() const override {
            return app->loader_ ? app->loader_->rewrites() : nullptr;
        }
    };
    struct Workers : PoolRole<Threads::Pool>, Rabbit::Workers {
        // jobs of the broker side run on the worker pool (main thread)
        void run(Threads::Worker* worker) override {
            if (auto* pool = this->pool()) pool->get()->transfer(worker);
        }
    };
    // the received log, for what the publishers put into the inbox (any thread)
    struct Received : Rabbit::ReceivedLog {
        Application* app;
        void append(Tavolen::JSON::Value const& document) override {
            if (app->received_) app->received_->append(document);
        }
    };
    struct Loop : Switchboard::Loop {
        Application* app;
        void stop() override { app->loop_->stop(); }
        void stopping() override {
            app->begin();
            if (!app->guard_) app->guard_ = std::make_unique<LoopGuard>(app);
        }
    };
    // the cluster connection as the switchboard sees it
    struct Members : Switchboard::Cluster {
        Application* app;
        bool close() override { return app->cluster_ && app->cluster_->close(); }
        void announce() override {
            if (app->cluster_) app->cluster_->announce();
        }
    };
    // what the cluster connection reports
    struct Membership : ::Cluster::Handler {
        Application* app;
        void onReload(::Cluster::Connection*, Database::UpdateFlag flag) override { app->onReload(flag); }
        void onError(::Cluster::Connection*, char const* message) override { app->onClusterError(message); }
        void onClosed(::Cluster::Connection*) override { app->onClusterClosed(); }
        void onSettled(::Cluster::Connection*) override { app->resume(Paused::Reason::Cluster); }
    };
    // the active sending addresses of the delivery tree, for the presence record
    struct Senders : ::Cluster::Addresses {
        Application* app;
        std::size_t operator()(Visitor const& visitor) const override {
            auto* tree = static_cast<DeliveryTree*>(app->state_.get());
            Status::Mtas const* mtas = tree ? tree->mtas() : nullptr;
            if (!mtas) return 0;
            return (*mtas)([&visitor](Status::Mta const& mta) {
                auto info = mta.info();
                char const* host = info && !info->hostname().empty() ? info->hostname().ascii() : nullptr;
                visitor(mta.address(), host);
            });
        }
    };
    // the delivery tree's hand-over of a message whose sending IP another member owns:
    // the message stays unacknowledged until the member's broker confirmed its copy
    struct Forwarding : Email::Cluster {
        Application* app;
        bool publish(Tavolen::Dns::IpAddress const& address, Tavolen::JSON::Value const& document) override {
            return app->cluster_ && app->cluster_->publish(address, document);
        }
        // The member's copy goes with what the server's own copies of the message carry:
        // its next attempt as the timestamp, its priority, its deadline and wall-clock
        // mark as headers ("x-deadline", "x-clock"), so that the member's consumer holds
        // it to the same deadline; its document has its first "seen" and "maxdelivertime".
        // A copy the member's broker does not confirm is not forwarded again at once (a
        // member that keeps refusing would have it go round as fast as its broker
        // answers): the message goes back to this server's outbox to be routed again
        // after a minute, never past its deadline, its life kept.
        bool forward(Tavolen::Dns::IpAddress const& address, Tavolen::JSON::Value const& document,
                     std::shared_ptr<Email::Message> const& message) override {
            if (!app->cluster_) return false;
            AMQP::MetaData properties;
            properties.setContentType("application/json");
            properties.setContentEncoding("identity");
            Rabbit::PublishOperation::messageProperties(properties, *message);
            return app->cluster_->publish(
                address, document,
                [message](bool confirmed) {
                    if (confirmed) return;
                    message->revoke();
                    message->republish();
                },
                &properties);
        }
        bool undecided(Tavolen::Dns::IpAddress const& address) const override {
            return !app->cluster_ || app->cluster_->undecided(address);
        }
    };
    // the management web server: its listeners close at the orderly stop; the thread
    // is joined when the server goes
    struct WebThread : Switchboard::WebThread {
        Application* app;
        void stop() override {
            if (app->web_) app->web_->close();
        }
        void assign(std::shared_ptr<Database::Snapshot> const& snapshot) override {
            if (app->web_) app->web_->context()->snapshot(snapshot);
        }
    };

    explicit Roles(Application* application) {
        intake.app = configuration.app = received.app = loop.app = members.app = membership.app = senders.app =
            forwarding.app = web.app = application;
    }

    Intake intake;
    Configuration configuration;
    Workers workers;
    Received received;
    Loop loop;
    Members members;
    Membership membership;
    Senders senders;
    Forwarding forwarding;
    WebThread web;
};

Application::Application(Config::File const& config, User const* user)
    : loop_(Tavolen::Event::MainLoop::instance()),
      config_(config),
      started_(loop_->now()),
      roles_(std::make_unique<Roles>(this)) {
    if (!config.smtp()) throw std::runtime_error("the server needs the settings of server mode");
    Switchboard::Parts parts;
    parts.intake = &roles_->intake;
    parts.configuration = &roles_->configuration;
    parts.workers = &roles_->workers;
    parts.loop = &roles_->loop;
    parts.loopback = config.server().loopback();
    attach(parts);

    signals_ = std::make_unique<SignalHandler>(loop_, this);
    // while the start waits for the body store and the first snapshot (a locked or
    // silent database) a termination signal ends it at once; later ones, with the
    // listeners open, wait for the loop and its orderly stop
    auto waiting = std::make_unique<StartGuard>();
    files_ = std::make_unique<Log::Files>();

    std::optional<std::pair<std::uint32_t, std::uint32_t>> ids;
    if (user) ids = std::make_pair(std::uint32_t(user->uid()), std::uint32_t(user->gid()));
    storage_ = std::make_unique<Storage::Connection>(loop_, config.storage(), this, ids);

    // the first, complete snapshot is loaded here; later ones arrive through onLoaded
    auto const& database = config.database();
    loader_ = std::make_unique<Database::Loader>(loop_, database.dsn(), database.ttl(), database.identifier(),
                                                 config.rabbit(), this);
    waiting.reset();

    // the send and received logs of the broker side, on the shared file table
    if (auto const* send = config.rabbit().sendLog()) attempts_ = std::make_unique<Log::Attempts>(*files_, *send);
    if (auto const* received = config.receivedLog())
        received_ = std::make_unique<Log::Received>(*files_, *received);
    // the temporary queues that an earlier run left (killed, or ended by a broker
    // failure) are taken up from their record, next to the lock file that makes this
    // server the only one on it
    if (!config.server().lock().empty())
        record_ = std::make_unique<Rabbit::QueueRecord>(config.server().lock() + ".queues", ids);
    Smtp::Route::plaintextSmarthostAuth(config.email().plaintextSmarthostAuth());
    Smtp::Route::unverifiedSmarthostTls(config.email().unverifiedSmarthostTls());
    Quillet::Template::setMemoryLimit(std::size_t(config.email().templateMemory()));
    Quillet::Template::setStepLimit(std::size_t(config.email().templateSteps()));
    Quillet::Template::setTimeLimit(
        std::chrono::milliseconds(static_cast<long long>(config.email().templateSeconds() * 1000)));
    rabbit_ = std::make_unique<Rabbit::Connection>(loop_, this, &roles_->workers, storage_.get(), config.rabbit(),
                                                   config.email(), attempts_.get(),
                                                   received_ ? &roles_->received : nullptr, loader_->rewrites(),
                                                   record_.get());
    // a message settles its delivery with its consumer when its last holder lets go: the
    // send log lets go of what it holds (the publishers' last attempts included) before
    // the consumers end
    if (attempts_) rabbit_->beforeConsumersEnd([this] { attempts_->settle(); });

    connections_ = std::make_unique<Smtp::Connections>(loop_, *config.smtp(), this);

    // the delivery tree on the first snapshot and the host's addresses read with the
    // settings; a message for another member's address goes to the cluster through the
    // forwarding role (nothing is forwarded until the cluster connection exists)
    auto tree = std::make_unique<DeliveryTree>(loop_, config, rabbit_.get(), connections_.get(), loader_->snapshot(),
                                               config.server().ips(), this, &roles_->forwarding);
    // what the tree's saver changed in the database (a schedule's new day) is loaded anew;
    // pauses and suppressions by every member of the cluster (this one when its notice
    // comes back)
    tree->reloader([this](Database::UpdateFlag const& flag) {
        Database::UpdateFlag shared(flag.flags & (Database::UpdateFlag::pauses | Database::UpdateFlag::suppressions));
        Database::UpdateFlag local(flag.flags & ~shared.flags);
        if (cluster_ && !shared.empty()) cluster_->publish(shared);
        else local |= shared;
        if (loader_ && !local.empty()) loader_->reload(local);
    });
    state_ = std::move(tree);
    parts.state = state_.get();
    attach(parts);

    // the WebSocket pool and the management web server; what the web changes in the
    // configuration goes to every member of the cluster as a reload notice (this one
    // reloads when its notice comes back), or is reloaded here without a cluster connection
    if (config.web()) {
        webHost_ = std::make_unique<Web::LocalHost>(this, [this](Database::UpdateFlag const& flag) {
            if (cluster_ && cluster_->publish(flag)) return;
            if (loader_) loader_->reload(flag);
        });
        webHost_->publishers(&rabbit_->publishers());
        // "/revive" reaches the delivery tree on the main loop
        webHost_->reviver([this](Web::Revival const& revival) {
            if (auto* tree = dynamic_cast<DeliveryTree*>(state_.get()))
                tree->revive(revival.local, revival.domain ? &*revival.domain : nullptr,
                             revival.remote ? &*revival.remote : nullptr);
        });
        webPool_ = std::make_unique<Web::Pool>();
        // the live monitors ("/events") watch the delivery tree on the main loop
        auto* delivery = static_cast<DeliveryTree*>(state_.get());
        webNodes_ = std::make_unique<Web::TreeNodes>(delivery->root(), delivery->registries());
        webPool_->nodes(webNodes_.get());
        // the message spies ("/monitor") find pools and domains in it; the live views
        // read it, the connection counter and the cluster on the main loop
        webSpies_ = std::make_unique<Web::TreeSpies>(delivery->root(), delivery->registries());
        webPool_->spytree(webSpies_.get());
        Web::LiveState live;
        live.root = delivery->root();
        live.registries = delivery->registries();
        live.connections = connections_.get();
        live.cluster = [this] { return cluster_.get(); };
        live.started = started_;
        webHost_->live(live);
        Web::Server::Setup setup;
        setup.dsn = &database.dsn();
        setup.files = files_.get();
        setup.snapshot = loader_->snapshot();
        setup.attempts = attempts_.get();
        setup.file = &config;
        web_ = std::make_unique<Web::Server>(loop_, webHost_.get(), *webPool_, *config.web(), setup);
        parts.web = &roles_->web;
        attach(parts);
    }

    if (config.download() && config.downloadLog()) {
        struct CacheErrors : Swayform::Parent {
            explicit CacheErrors(Switchboard* board) : board(board) {}
            void onError(Swayform::Cache*, char const* message) override { board->onDownloadCacheError(message); }
            Switchboard* board;
        };
        cacheErrors_ = std::make_unique<CacheErrors>(this);
        responsive_ = std::make_unique<Swayform::Thread>(loop_, *files_, *config.download(), *config.downloadLog(),
                                                         cacheErrors_.get());
        Email::Loader::responsive(responsive_.get());
    }

    // the SMTP server: every connection the workers accept becomes a session (the
    // delivery tree's sending addresses name the local addresses)
    smtp_ = std::make_unique<SmtpService>(*config.smtp(), &rabbit_->publishers(), root());
    pool_ = std::make_unique<Threads::Pool>(loop_, connections_.get(), storage_.get(), config, loader_->snapshot(),
                                            smtp_->acceptor());
    roles_->workers.attach(pool_.get());
    // the SMTP connections borrow the message spies of the WebSocket pool
    if (webPool_) pool_->spies(webPool_.get());

    // every server is a member of the cluster on the broker that answered the start-up
    // check; it takes its outbox once the other members had cluster-timeout to answer
    // its hello
    profile_ = std::make_unique<::Cluster::Profile>(::Cluster::Profile::of(config));
    auto const& cluster = config.cluster();
    ::Cluster::Timing timing;
    timing.settle = double(std::clamp<int64_t>(cluster.timeout(), 0, 60));
    pause(Paused::Reason::Cluster);
    cluster_ = std::make_unique<::Cluster::Connection>(loop_, &roles_->membership, roles_->senders, *profile_,
                                                     cluster.address(), cluster.exchange(), cluster.verify(), timing);
    parts.cluster = &roles_->members;
    attach(parts);

    ipmonitor_ = std::make_unique<Net::IpMonitorWrapper>(loop_, this);

    // the web-push sender on the first snapshot's notifications part (later parts arrive
    // through onLoaded)
    Notifications::Context::Options push;
    if (config.web()) push.allowed = config.web()->webpushWhitelist();
    notifications_ = std::make_unique<Notifications::Context>(loop_, loader_->snapshot()->notifications, push);
    parts.notifications = notifications_.get();
    attach(parts);
    // the web server's test notifications go through it
    if (webHost_) webHost_->notifications(notifications_.get());

    filemonitor_ = std::make_unique<Config::DirMonitor>(loop_);
    auto const& smtp = *config.smtp();
    if (!smtp.certificate().path().empty() &&
        !filemonitor_->add(Config::AbsolutePath(std::string(), smtp.certificate().path(), false), pool_.get()))
        throw std::runtime_error("failed to watch smtp certificate file: " + smtp.certificate().path());
    if (!smtp.privateKey().path().empty() &&
        !filemonitor_->add(Config::AbsolutePath(std::string(), smtp.privateKey().path(), false), pool_.get()))
        throw std::runtime_error("failed to watch smtp private key file: " + smtp.privateKey().path());

    sending(config.server().ips());
    start(loader_->snapshot());
}

Application::~Application() {
    if (state_) state_->release(true);
    // nothing that the teardown sets off reaches the components any more
    attach(Switchboard::Parts());
    filemonitor_.reset();
    notifications_.reset();
    ipmonitor_.reset();
    // the main loop has ended: what the web server's requests wait for there is
    // cancelled
    if (web_) web_->stopMain();
    // a worker may still report the connection limit until its thread has ended
    roles_->workers.attach(nullptr);
    // forwards that wait for their confirmation hand their messages back to the intake
    cluster_.reset();
    profile_.reset();
    // before the broker connection, and while the publishers still take what they are
    // handed: the SMTP sessions wind up within their bound of the stop, their copies
    // published and answered (confirms that come after a session went find none)
    pool_.reset();
    smtp_.reset();
    // then the web thread is joined; a request that waits for the broker (an injected
    // document's confirm) hears its outcome within the publishers' bounds, which start now
    if (web_ && rabbit_) rabbit_->publishers().stop();
    web_.reset();
    // after the SMTP connections: they give back the spies they hold
    webPool_.reset();
    webSpies_.reset();
    webNodes_.reset();
    webHost_.reset();
    // the workers are gone: nothing asks the shared responsive thread any more
    if (responsive_) {
        Email::Loader::responsive(nullptr);
        responsive_.reset();
    }
    cacheErrors_.reset();
    state_.reset();
    connections_.reset();
    rabbit_.reset();
    record_.reset();
    received_.reset();
    attempts_.reset();
    loader_.reset();
    storage_.reset();
    files_.reset();
    signals_.reset();
}

bool Application::run(bool thread) {
    // the pickup directory ("spool-directory") works while the main loop runs
    std::unique_ptr<Spool::Directory> spool;
    // files larger than smtp-maxsize are not read whole (they go to the fail directory)
    if (config_.spool() && !config_.spool()->directory().empty())
        spool = std::make_unique<Spool::Directory>(*rabbit_, *config_.spool(),
                                                   config_.smtp() ? config_.smtp()->maxSize() : 0);
    bool failed = runloop(thread);
    spool.reset();
    return failed;
}

bool Application::runloop(bool thread) {
    auto body = [this]() {
        ev_run(loop_->loop(), 0);
        if (guard_) guard_->disarm();
        // a loop that ended by itself (a broker failure) begins the stop here, and the
        // SMTP sessions hear of it now, each within its bound, as at a stop
        bool const stopped = stopping_ > 0;
        begin();
        if (!stopped && pool_) pool_->stop();
        drain();
    };
    if (thread) {
        std::thread main(body);
        Tavolen::Toolbox::ThreadProperties(main).setName("main");
        main.join();
    } else {
        body();
    }
    return failed();
}

void Application::begin() {
    if (stopping_ > 0) return;
    stopping_ = Tavolen::Event::Loop::monotonic();
    // the aborter stays until the process ends (kept reachable here)
    static Aborter* aborter = nullptr;
    if (!aborter) aborter = new Aborter(stopBound);
}

void Application::stopOutgoing() {
    if (!connections_) return;
    // the report of a message cut at the bound still reaches the main loop before the
    // drain ends
    constexpr double reportTime = 0.5;
    connections_->finishBy = stopping_ + drainBound - reportTime;
    connections_->stopping = true;
}

void Application::drain() {
    if (!state_) return;
    state_->release(true);
    if (!connections_ || connections_->outgoing() == 0) return;
    stopOutgoing();
    // the outgoing connections end on the workers and report on this loop: it runs until
    // the last one has, or for a bounded time (a connection in the middle of a message
    // ends with it)
    struct Poll : Tavolen::Event::TimerHandler {
        Application* app;
        double deadline;
        void onExpired() override {
            // a slot that has finished its message is idle now: it closes too
            app->state_->release(true);
            if (app->connections_->outgoing() == 0 || Tavolen::Event::Loop::monotonic() > deadline) app->loop_->stop();
        }
    } poll;
    poll.app = this;
    poll.deadline = stopping_ + drainBound;
    Tavolen::Event::TimerWatcher timer(loop_, &poll, 0.05, 0.05);
    ev_run(loop_->loop(), 0);
}

Status::Root* Application::root() const {
    auto* tree = dynamic_cast<DeliveryTree*>(state_.get());
    return tree ? tree->root() : nullptr;
}
