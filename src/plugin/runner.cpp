#include "plugin/runner.h"
#include <exception>
#include <string>
#include "base/event/loop.h"
#include "base/logging/global.h"
#include "plugin/wrapped.h"

namespace Smtp {

namespace {

using Tavolen::Logging::Proxy;
using Plugin::Hook;
using Plugin::Object;

constexpr std::size_t none = std::size_t(-1);

// resume kinds
constexpr int complete = 1, proceed = 2, retry = 3;

} // namespace

Plugins::Plugins(Plugin::List const* list, PV_Context* contexts, Connection* connection)
    : list_(list), contexts_(contexts), connection_(connection), calling_(none), timer_(this, 0.0) {
    std::size_t count = list_ && contexts_ ? list_->size() : 0;
    if (count == 0) list_ = nullptr;
    handles_.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        handles_.push_back(std::make_unique<PV_Connection>(connection, i, static_cast<PV_Connection::Owner*>(this)));
}

Plugins::~Plugins() {
    timer_.stop();
    // a pending completion goes without running; the hook (and its adapters) with it
    completion_ = nullptr;
    hook_.reset();
    queue_.clear();
}

// ---- entry points

bool Plugins::onIncomingConnection(Completion done) {
    if (!hook_) clearReply();
    if (!list_ || list_->count(Hook::inConnect) == 0) return done(), false;
    return start([](Object const& o, PV_Context* c, PV_Connection* h) { return o.inConnect && o.inConnect.get()(c, h); },
                 std::move(done));
}

bool Plugins::onIncomingSecured(Completion done) {
    if (!hook_) clearReply();
    if (!list_ || list_->count(Hook::inSecure) == 0) return done(), false;
    return start([](Object const& o, PV_Context* c, PV_Connection* h) { return o.inSecure && o.inSecure.get()(c, h); },
                 std::move(done));
}

bool Plugins::onIncomingAuthentication(char const* user, std::size_t userSize, char const* password,
                                       std::size_t passwordSize, Completion done) {
    if (!hook_) clearReply();
    std::uint64_t exporters = list_ ? list_->count(Hook::inAuthenticate) : 0;
    if (exporters == 0) return done(), false;
    if (exporters == 1) {
        return start(
            [=](Object const& o, PV_Context* c, PV_Connection* h) {
                return o.inAuthenticate && o.inAuthenticate.get()(c, h, user, userSize, password, passwordSize);
            },
            std::move(done));
    }
    // several plug-ins: one may hold while the caller's buffers change
    return start(
        [u = std::string(user ? user : "", user ? userSize : 0),
         p = std::string(password ? password : "", password ? passwordSize : 0)](Object const& o, PV_Context* c,
                                                                                 PV_Connection* h) {
            return o.inAuthenticate && o.inAuthenticate.get()(c, h, u.data(), u.size(), p.data(), p.size());
        },
        std::move(done));
}

bool Plugins::onIncomingMailFrom(PV_Address* envelope, Completion done) {
    if (!hook_) clearReply();
    if (!list_ || list_->count(Hook::inMailFrom) == 0) return done(), false;
    return start(
        [envelope](Object const& o, PV_Context* c, PV_Connection* h) {
            return o.inMailFrom && o.inMailFrom.get()(c, h, envelope);
        },
        std::move(done));
}

bool Plugins::onIncomingRecipient(PV_Address* recipient, Completion done) {
    if (!hook_) clearReply();
    if (!list_ || list_->count(Hook::inRcptTo) == 0) return done(), false;
    return start(
        [recipient](Object const& o, PV_Context* c, PV_Connection* h) {
            return o.inRcptTo && o.inRcptTo.get()(c, h, recipient);
        },
        std::move(done));
}

bool Plugins::onIncomingData(char const* data, std::size_t size, Completion done) {
    if (!hook_) clearReply();
    if (!list_ || list_->count(Hook::inData) == 0) return done(), false;
    return start(
        [data, size](Object const& o, PV_Context* c, PV_Connection* h) {
            return o.inData && o.inData.get()(c, h, data, size);
        },
        std::move(done));
}

bool Plugins::onIncomingMessage(Tavolen::JSON::Value& document, PV_Address* recipient, Completion done) {
    if (!hook_) clearReply();
    if (!list_ || list_->count(Hook::inMessage) == 0) return done(), false;
    auto message = std::make_shared<Plugin::WrappedJson>(&document, recipient);
    return start(
        [message](Object const& o, PV_Context* c, PV_Connection* h) {
            return o.inMessage && o.inMessage.get()(c, h, message.get());
        },
        std::move(done));
}

bool Plugins::onIncomingClose(Completion done) {
    if (!hook_) clearReply();
    if (!list_ || list_->count(Hook::inClose) == 0) {
        // nothing runs the close hook: a held step and the waiting ones are dropped all
        // the same, so that nothing of the closing connection completes later
        if (hook_ || !queue_.empty()) {
            busy_ -= int(queue_.size()) + (hook_ ? 1 : 0);
            queue_.clear();
            hook_.reset();
            completion_ = nullptr;
            for (auto& handle : handles_) handle->held = false, handle->deferred = 0;
            clearReply();
        }
        return done(), false;
    }
    return start([](Object const& o, PV_Context* c, PV_Connection* h) { return o.inClose && o.inClose.get()(c, h); },
                 std::move(done), true);
}

bool Plugins::onOutData(PV_Message* message, Completion done) {
    if (!hook_) clearReply();
    if (!list_ || list_->count(Hook::outData) == 0) return done(), false;
    return start(
        [message](Object const& o, PV_Context* c, PV_Connection* h) {
            return o.outData && o.outData.get()(c, h, message);
        },
        std::move(done));
}

bool Plugins::onOutSent(Tavolen::Mime::Capabilities const& capabilities,
                        std::shared_ptr<Email::Message> const& message, Tavolen::Mail::Message const* sent,
                        Completion done) {
    if (!hook_) clearReply();
    if (!list_ || list_->count(Hook::outSent) == 0) return done(), false;
    auto wrapped = std::make_shared<Plugin::WrappedMime>(capabilities, message, sent);
    return start(
        [wrapped](Object const& o, PV_Context* c, PV_Connection* h) {
            return o.outSent && o.outSent.get()(c, h, wrapped.get());
        },
        std::move(done));
}

// ---- running a step

Plugins::Completion Plugins::wrap(Completion&& done) {
    return [this, done = std::move(done)] {
        --busy_;
        Tavolen::Event::Monitor monitor(this);
        done();
        if (monitor.valid() && busy_ == 0) connection_->onReady(this);
    };
}

bool Plugins::start(HookCall&& hook, Completion&& done, bool replace) {
    Tavolen::Event::Monitor monitor(this);
    Completion wrapped = wrap(std::move(done));
    bool held;
    if (hook_ && !replace) {
        // another step is held: this one waits for its turn
        queue_.push_back(Step{std::make_shared<HookCall>(std::move(hook)), std::move(wrapped)});
        held = true;
    } else {
        if (hook_ || !queue_.empty()) {
            // a close step: the held step and the waiting ones never complete
            busy_ -= int(queue_.size()) + (hook_ ? 1 : 0);
            queue_.clear();
            for (auto& handle : handles_) handle->held = false, handle->deferred = 0;
            clearReply();
        }
        hook_ = std::make_shared<HookCall>(std::move(hook));
        completion_ = std::move(wrapped);
        held = run(0);
    }
    if (!monitor.valid()) return held;
    if (busy_++ == 0) connection_->onBusy(this);
    return busy_ > 0;
}

bool Plugins::run(std::size_t from) {
    Tavolen::Event::Monitor monitor(this);
    // the step's own reference: the hook stays alive for the calls below
    std::shared_ptr<HookCall> hook = hook_;
    for (std::size_t i = from; hook && i < handles_.size(); ++i) {
        PV_Connection* handle = handles_[i].get();
        bool held = false;
        calling_ = i;
        try {
            held = (*hook)(list_->at(i), &contexts_[i], handle);
        } catch (std::exception const& error) {
            Proxy(Global::log, Tavolen::Logging::critical)
                << "[plugin] exception in a hook of " << list_->at(i).path() << ": " << error.what();
        } catch (...) {
            Proxy(Global::log, Tavolen::Logging::critical)
                << "[plugin] exception in a hook of " << list_->at(i).path();
        }
        if (!monitor.valid()) return true;
        calling_ = none;
        if (held) {
            handle->held = true;
            // a resume call made inside the hook runs from the loop
            if (handle->deferred != 0 && !timer_.active()) timer_.start(contexts_[0].loop->loop());
            return true;
        }
        if (handle->deferred != 0) {
            Proxy(Global::log, Tavolen::Logging::warning)
                << "[plugin] resume call of " << list_->at(i).path() << " ignored: its hook did not hold the step";
            handle->deferred = 0;
        }
    }
    report();
    return false;
}

void Plugins::report() {
    Completion done = std::move(completion_);
    completion_ = nullptr;
    hook_.reset();
    Tavolen::Event::Monitor monitor(this);
    if (done) done();
    if (monitor.valid()) drain();
}

void Plugins::drain() {
    if (draining_) return;
    draining_ = true;
    Tavolen::Event::Monitor monitor(this);
    while (!hook_ && !queue_.empty()) {
        Step step = std::move(queue_.front());
        queue_.pop_front();
        hook_ = std::move(step.hook);
        completion_ = std::move(step.done);
        // the reply record is the waiting step's from now on
        clearReply();
        run(0);
        if (!monitor.valid()) return;
    }
    draining_ = false;
}

// ---- resuming

void Plugins::resume(PV_Connection* handle, int kind, char const* function) {
    if (handle->id == calling_ && !handle->held) {
        // inside the plug-in's own hook call: once it has returned true
        if (handle->deferred == 0) {
            handle->deferred = kind;
            return;
        }
    } else if (handle->held && handle->deferred == 0 && calling_ == none) {
        handle->held = false;
        return perform(handle, kind);
    }
    Proxy(Global::log, Tavolen::Logging::warning)
        << "[plugin] " << function << " of " << list_->at(handle->id).path()
        << " ignored: the plug-in holds no step of this connection, or resumed it already";
}

void Plugins::perform(PV_Connection* handle, int kind) {
    switch (kind) {
    case complete: return report();
    case proceed: run(handle->id + 1); return;
    case retry: run(0); return;
    default: return;
    }
}

void Plugins::onExpired() {
    for (auto& handle : handles_) {
        if (handle->deferred == 0) continue;
        int kind = handle->deferred;
        handle->deferred = 0;
        if (!handle->held) continue;
        handle->held = false;
        return perform(handle.get(), kind);
    }
}

} // namespace Smtp
