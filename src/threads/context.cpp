#include "threads/context.h"
#include "base/event/disposal.h"
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include "base/logging/global.h"
#include "config/sections/smtp.h"
#include "database/snapshot.h"
#include "dns/resolver/resolver.h"
#include "mail/spamassassin.h"
#include "network/tcp/tcpsocket.h"
#include "openssl/tls/sslcontext.h"
#include "threads/reportable.h"
#include "storage/client.h"
#include "threads/master.h"
#include "threads/worker.h"
#include "smtp/shared/connections.h"

namespace Threads {

// ---- Data

Data::Data(Tavolen::Event::Loop* loop, std::shared_ptr<Database::Snapshot> const& snapshot)
    : current_(snapshot), next_(snapshot), cache_(snapshot ? snapshot->dkim.get() : nullptr), watcher_(loop, this) {
    // the configuration alone never keeps the worker's loop running
    loop->unref();
}

Data::~Data() {
    // the loop's reference back before the watcher stops
    if (auto* loop = watcher_.loop()) ev_ref(loop);
}

void Data::assign(std::shared_ptr<Database::Snapshot> const& snapshot) {
    next_.store(snapshot);
    watcher_.synchronize();
}

void Data::onSynchronize() {
    std::shared_ptr<Database::Snapshot> next = next_.load();
    // the new settings first: the old snapshot (and its keys) may go with the swap
    cache_ = next ? next->dkim.get() : nullptr;
    current_ = std::move(next);
}

// ---- Context

Context::Context(Master* master, Storage::Connection* store, std::shared_ptr<Database::Snapshot> const& snapshot,
                 Acceptor* acceptor)
    : master_(master), plugins_(master->plugins(), &loop_), data_(std::make_unique<Data>(&loop_, snapshot)),
      resolver_(std::make_unique<Tavolen::Dns::Resolver>(&loop_, true)), acceptor_(acceptor), watcher_(this) {
    auto const& smtp = master_->smtp();
    if (!smtp.spamassassinHost().empty()) {
        spam_ = std::make_unique<Tavolen::SpamAssassin::Client>(&loop_, smtp.spamassassinHost().c_str(),
                                                                 smtp.spamassassinPort());
    }
    if (store != nullptr) storage_ = std::make_unique<Storage::Client>(&loop_, store);
    tls_ = makeTls(false);
    listen(plain_, smtp.ports().ports());
    listen(secure_, smtp.securePorts().ports());
    thread_ = std::thread(&Context::run, this);
    pthread_setname_np(thread_.native_handle(), "smtp");
}

void Context::terminate() {
    bool awake;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (terminated_) return;
        terminated_ = true;
        ++pending_;
        awake = awake_;
    }
    if (awake) watcher_.synchronize();
}

Context::~Context() {
    terminate();
    if (thread_.joinable()) thread_.join();
    // jobs that arrived after the termination request never ran: they go now, so
    // that nothing they hold (a message, say) is kept for ever
    std::vector<Worker*> left;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        left.swap(jobs_);
    }
    for (auto* job : left) delete job;
    closeListeners();
}

void Context::run() {
    // the messages whose mail this worker loads are deleted here (see Disposal)
    auto disposal = std::make_shared<Tavolen::Event::Disposal>(&loop_);
    Tavolen::Event::Disposal::setCurrent(disposal);
    watcher_.start(loop_.loop());
    {
        std::lock_guard<std::mutex> lock(mutex_);
        awake_ = true;
    }
    plugins_.initialize();
    // jobs or a termination queued before the watcher was running
    onSynchronize();
    // the reports, publications and acknowledgements of one round wake their loops once
    loop_.gatherWakeups();
    loop_.run();
    plugins_.cleanup();
    Tavolen::Event::Disposal::setCurrent(nullptr);
    disposal->close();
}

void Context::transfer(Worker* job) {
    bool awake;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        jobs_.push_back(job);
        ++pending_;
        awake = awake_;
    }
    if (awake) watcher_.synchronize();
}

void Context::report(Status::Reportable* report) { master_->transfer(report); }

void Context::assign(std::shared_ptr<Database::Snapshot> const& snapshot) { data_->assign(snapshot); }

void Context::onSynchronize() {
    std::vector<Worker*> jobs;
    std::int64_t remaining;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!awake_) return;
        jobs.swap(jobs_);
        pending_ -= std::int64_t(jobs.size());
        remaining = pending_;
    }
    for (auto* job : jobs) job->process(this);
    if (remaining == 0) return;
    // a termination request: no more listening; the sessions wind up first (their
    // last replies may wait for jobs), then no more wake-ups
    closeListeners();
    // a stop's wind-up still to come tells the sessions then, after what their clients
    // sent meanwhile (a final dot) has been read; it looks again at its end
    if (windUpTimer_ && windUpTimer_->active()) return;
    if (acceptor_ != nullptr && acceptor_->stopping(this)) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        awake_ = false;
    }
    watcher_.stop();
    closeListeners();
}

void Context::stop() {
    // the sessions are told now (a moment later, see WindUp), so that each is answered
    // within its bound of the stop (the termination asks again, for those still open)
    transfer(new Function([this] {
        closeListeners();
        if (acceptor_ == nullptr || windUpTimer_) return;
        windUp_.context = this;
        windUpTimer_ = std::make_unique<Tavolen::Event::TimerWatcher>(&loop_, &windUp_, windUpDelay);
    }));
}

void Context::WindUp::onExpired() {
    context->acceptor_->stopping(context);
    // a termination that came meanwhile ends the worker once its sessions are gone
    context->onSynchronize();
}

void Context::pause() {
    transfer(new Function([this] { detachListeners(); }));
}

void Context::detachListeners() {
    for (auto& socket : plain_) socket->detach();
    for (auto& socket : secure_) socket->detach();
}

void Context::resume() {
    transfer(new Function([this] {
        for (auto& socket : plain_) socket->resume();
        for (auto& socket : secure_) socket->resume();
    }));
}

void Context::closeListeners() {
    for (auto& socket : plain_) socket->close();
    for (auto& socket : secure_) socket->close();
    plain_.clear();
    secure_.clear();
}

void Context::listen(std::vector<std::unique_ptr<Tavolen::Network::TcpSocket>>& sockets,
                     std::vector<int32_t> const& ports) {
    auto const& addresses = master_->smtp().ips().addresses();
    sockets.reserve(addresses.size() * ports.size());
    for (auto const& address : addresses) {
        for (int32_t port : ports) {
            auto socket = std::make_unique<Tavolen::Network::TcpSocket>(&loop_, this);
            // every worker listens on the same address and port: the kernel spreads
            // the connections
            if (!socket->listen(address, std::uint16_t(port), true)) {
                std::string message = "Could not listen on port " + std::to_string(port);
                if (geteuid() != 0 && port <= 1024) message += ", Postvane must be started as root";
                throw std::runtime_error(message);
            }
            sockets.push_back(std::move(socket));
        }
    }
}

void Context::onConnect(Tavolen::Network::TcpSocket* listener) {
    // The incoming side is full, and the pause that says so has not reached this worker
    // yet: it stops listening now. The connection waits in the backlog until the resume,
    // which comes after the flag is cleared on the main loop.
    Smtp::Connections const* connections = master_->connections();
    if (connections != nullptr && connections->incomingBlocked()) return detachListeners();
    bool secure = false;
    for (auto const& socket : secure_) secure = secure || socket.get() == listener;
    if (acceptor_ != nullptr) return acceptor_->accept(this, listener, secure);
    // nobody takes SMTP sessions: the connection is accepted and closed
    Tavolen::Network::TcpSocket connection(&loop_, *listener, this);
    connection.disconnect();
}

std::unique_ptr<Tavolen::OpenSSL::SslContext> Context::makeTls(bool check) const {
    auto const& smtp = master_->smtp();
    std::string const& certificate = smtp.certificate().path();
    std::string const& key = smtp.privateKey().path();
    if (certificate.empty() || key.empty()) return nullptr;
    auto context = std::make_unique<Tavolen::OpenSSL::SslContext>(certificate.c_str(), key.c_str());
    context->set_security_level(1);
    if (check && !context->check_private_key()) return nullptr;
    if (!smtp.ciphers().empty()) context->ciphers(smtp.ciphers().c_str(), "smtp-ciphers");
    // every worker's context (and every reloaded one) seals its tickets with the same
    // key and keeps its sessions in the same cache: a client's reconnection resumes
    // whichever worker takes it
    context->shareSessions();
    return context;
}

void Context::refresh() {
    try {
        auto context = makeTls(true);
        if (context) tls_ = std::move(context);
        else if (!master_->smtp().certificate().path().empty())
            Tavolen::Logging::Proxy(Global::log, Tavolen::Logging::warning)
                << "SMTP certificate and private key do not match, keeping the previous ones";
    } catch (std::exception const& error) {
        Tavolen::Logging::Proxy(Global::log, Tavolen::Logging::warning)
            << "SMTP certificate not reloaded: " << error.what();
    }
}

} // namespace Threads
