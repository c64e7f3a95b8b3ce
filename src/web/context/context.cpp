/*
 * Moves work between threads: instructions to the main loop, blocking jobs to worker threads, and
 * answers back to the web loop through the inbox. Each queue has its own mutex, and its functions
 * run with that mutex released, so they may queue more work themselves. The context ties the
 * queues together and keeps the current snapshot beside a short-lived set of new tokens; storing a
 * snapshot thins out that set and closes the live sockets of tokens found in neither.
 */
#include "web/context/context.h"
#include <chrono>
#include <stdexcept>
#include "base/event/child.h"
#include "base/logging/global.h"
#include "base/toolbox/threadproperties.h"
#include "config/sections/web.h"
#include "database/snapshot.h"
#include "dns/resolver/blocking.h"
#include "local/tokens.h"
#include "web/auth/context.h"

namespace Web {

using Tavolen::Logging::Proxy;

// --- Instruction

bool Instruction::wait(double seconds) {
    std::unique_lock<std::mutex> guard(lock_);
    // The state is tested before sleeping, so an instruction that finished before this call
    // returns at once.
    signal_.wait_for(guard, std::chrono::duration<double>(seconds), [this] { return state_ != pending; });
    // False means either that the time ran out or that the instruction was dropped; cancelled()
    // tells the two apart.
    return state_ == ran;
}

bool Instruction::done() const {
    std::lock_guard<std::mutex> guard(lock_);
    return state_ == ran;
}

bool Instruction::cancelled() const {
    std::lock_guard<std::mutex> guard(lock_);
    return state_ == dropped;
}

void Instruction::finish(State state) {
    // what the function holds (an unanswered request, say) goes before the waiters wake
    std::function<void()> function;
    // Done without the lock: an instruction is finished only by the thread that took it from the
    // queue or was refused when adding it.
    function.swap(function_);
    function = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock_);
        state_ = state;
    }
    signal_.notify_all();
}

// --- Instructions

Instructions::Instructions(Tavolen::Event::Loop* main) : main_(main), watcher_(main, this) {
    // the queue alone never keeps the main loop running
    main_->unref();
}

Instructions::~Instructions() {
    stop();
    // Gives back the reference the constructor took from the loop, so that its count balances once
    // the watcher is gone.
    main_->ref();
    watcher_.stop();
}

void Instructions::add(std::shared_ptr<Instruction> const& instruction) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!stopped_) {
            queue_.push_back(instruction);
            // Signalled with the lock held: once stop() has set the flag under it, no other thread
            // can still touch the watcher, which the destructor stops next.
            watcher_.synchronize();
            return;
        }
    }
    instruction->finish(Instruction::dropped);
}

void Instructions::stop() {
    std::vector<std::shared_ptr<Instruction>> taken;
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopped_ = true;
        taken.swap(queue_);
    }
    // Finished outside the lock, because releasing a function runs the destructors of what it
    // holds, and those may come back to this queue.
    for (auto& instruction : taken) instruction->finish(Instruction::dropped);
}

void Instructions::onSynchronize() {
    std::vector<std::shared_ptr<Instruction>> taken;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Instructions added while these run wait for the next wake-up, and a stop() from here on
        // no longer cancels the ones taken.
        taken.swap(queue_);
    }
    for (auto& instruction : taken) {
        try {
            if (instruction->function_) instruction->function_();
        } catch (std::exception const& error) {
            Proxy(Global::log, Tavolen::Logging::info) << "Error while handling request - " << error.what() << std::endl;
        } catch (...) {
            Proxy(Global::log, Tavolen::Logging::info) << "Error while handling request - unknown error" << std::endl;
        }
        // A function that threw counts as ran too, so a waiter that gets true must still check
        // that its result was left.
        instruction->finish(Instruction::ran);
    }
}

// --- Workers

Workers::Workers(std::size_t threads, std::size_t queue) : limit_(queue) {
    // With no thread at all, post() would accept jobs that nobody ever runs.
    if (threads == 0) threads = 1;
    for (std::size_t i = 0; i < threads; ++i) {
        threads_.emplace_back([this] { run(); });
        Tavolen::Toolbox::ThreadProperties(threads_.back()).setName("httpd");
    }
}

Workers::~Workers() { stop(); }

bool Workers::post(std::function<void()> job) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The limit counts waiting jobs only: with 4 threads and 256 places, 260 jobs can be in
        // hand before one is refused.
        if (!stopped_ && jobs_.size() < limit_) {
            jobs_.push_back(std::move(job));
            signal_.notify_one();
            return true;
        }
    }
    // Destroyed before returning, so that what the job held is released by the time the caller
    // learns of the refusal.
    job = nullptr;
    return false;
}

void Workers::stop() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopped_ = true;
        dropped.swap(jobs_);
    }
    signal_.notify_all();
    // Before the joins, so that what the dropped jobs hold need not wait for a long job to end.
    dropped.clear();
    // Must not be reached from one of these threads, which cannot join itself. A repeated call
    // finds the list empty.
    for (auto& thread : threads_)
        if (thread.joinable()) thread.join();
    threads_.clear();
}

void Workers::run() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> guard(lock_);
            signal_.wait(guard, [this] { return stopped_ || !jobs_.empty(); });
            // Awake with nothing queued means stopped; post() refuses from then on, so the thread
            // can end.
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // Nothing catches here: an exception leaving a job would end the program.
        job();
    }
}

// --- Inbox

Inbox::Inbox(Tavolen::Event::Loop* web) : web_(web), watcher_(web, this) { web_->unref(); }

Inbox::~Inbox() {
    web_->ref();
    watcher_.stop();
}

void Inbox::post(std::function<void()> function) {
    // On the web thread the function runs before post() returns, ahead of anything other threads
    // have queued.
    if (here()) return function();
    std::lock_guard<std::mutex> guard(lock_);
    queue_.push_back(std::move(function));
    watcher_.synchronize();
}

void Inbox::onSynchronize() {
    std::vector<std::function<void()>> taken;
    {
        std::lock_guard<std::mutex> guard(lock_);
        taken.swap(queue_);
    }
    for (auto& function : taken) function();
}

// --- Context

namespace {

// a child loop runs every back end, commands included
std::unique_ptr<Tavolen::Auth::Context> loginBackend(Tavolen::Event::Loop* web, std::string const& url) {
    if (auto* children = dynamic_cast<Tavolen::Event::ChildLoop*>(web))
        return std::make_unique<Tavolen::Auth::Context>(children, url);
    return std::make_unique<Tavolen::Auth::Context>(web, url);
}

} // namespace

Context::Context(Tavolen::Event::Loop* main, Tavolen::Event::Loop* web, Host* host, Sessions* sessions,
                 Settings const& settings, std::shared_ptr<Database::Snapshot> snapshot)
    : web_(web),
      instructions_(main),
      host_(host),
      settings_(settings),
      snapshot_(std::move(snapshot)),
      auth_(loginBackend(web, settings.web ? settings.web->backend() : std::string())),
      sessions_(sessions),
      inbox_(web),
      delays_(std::make_unique<LoginDelays>(web, settings.delays)),
      marks_(sessions ? std::make_unique<Marks>(*sessions) : nullptr),
      workers_(settings.threads, settings.queue),
      jobs_(settings.jobThreads, settings.jobQueue) {}

Context::~Context() { stop(); }

namespace {

// A steady clock, so that setting the system time neither lengthens nor shortens the life of a
// fresh token.
double steadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace

void Context::freshToken(std::string const& token, std::string const& name) {
    std::lock_guard<std::mutex> guard(freshLock_);
    double now = steadySeconds();
    fresh_[token] = {name, now};
    refreshTokens(now);
}

void Context::forgetFreshTokens() {
    std::lock_guard<std::mutex> guard(freshLock_);
    fresh_.clear();
    freshTokens_.reset();
}

std::shared_ptr<Local::Tokens const> Context::freshTokens() const {
    std::lock_guard<std::mutex> guard(freshLock_);
    if (!freshTokens_) return nullptr;
    // one that has outlived its time no longer logs on
    const_cast<Context*>(this)->refreshTokens(steadySeconds());
    return freshTokens_;
}

// The caller holds freshLock_. A token made at second 100 still counts at 160, with freshLife 60,
// and is erased at 161. The lookup object is replaced, never altered, so callers of freshTokens()
// can go on reading theirs without the lock.
void Context::refreshTokens(double now) {
    std::map<std::string, std::string> young;
    for (auto it = fresh_.begin(); it != fresh_.end();) {
        if (now - it->second.second > freshLife) {
            it = fresh_.erase(it);
            continue;
        }
        young[it->first] = it->second.first;
        ++it;
    }
    if (young.empty()) freshTokens_.reset();
    else if (!freshTokens_ || freshTokens_->tokens() != young) freshTokens_ = std::make_shared<Local::Tokens const>(young);
}

void Context::snapshot(std::shared_ptr<Database::Snapshot> value) {
    // Taken before value is moved into the store, as the socket check at the end still needs it.
    std::shared_ptr<Local::Tokens const> tokens = value ? value->tokens : nullptr;
    {
        // the tokens the new snapshot holds are fresh no more
        std::lock_guard<std::mutex> guard(freshLock_);
        if (!fresh_.empty() && tokens) {
            for (auto it = fresh_.begin(); it != fresh_.end();)
                it = tokens->lookup(it->first) ? fresh_.erase(it) : std::next(it);
            refreshTokens(steadySeconds());
        }
    }
    snapshot_.store(std::move(value));
    if (!revokeSome_) return;
    std::shared_ptr<Local::Tokens const> fresh = freshTokens();
    // Sessions are left alone. For "token abc" the prefix is 6 characters without its terminator,
    // which leaves "abc" to look up. The predicate refers to local variables, so it must not be
    // kept after this call.
    revokeSome_([&tokens, &fresh](std::string const& credential) {
        static constexpr char prefix[] = "token ";
        if (credential.compare(0, sizeof prefix - 1, prefix) != 0) return false;
        std::string token = credential.substr(sizeof prefix - 1);
        return !(tokens && tokens->lookup(token)) && !(fresh && fresh->lookup(token));
    });
}

std::shared_ptr<Instruction> Context::application(std::function<void(Application*)>&& function) {
    Host* host = host_;
    // Captures the host pointer and not the context, so the queued function does not depend on
    // this object.
    auto instruction = std::make_shared<Instruction>([host, function = std::move(function)]() {
        function(host ? host->application() : nullptr);
    });
    instructions_.add(instruction);
    return instruction;
}

void Context::publish(Database::UpdateFlag const& flags) noexcept {
    if (flags.empty()) return;
    // Queueing allocates and may throw, which would end the program in a noexcept method; a failed
    // notice is logged instead.
    try {
        Host* host = host_;
        application([host, flags](Application*) {
            if (host) host->publish(flags);
        });
    } catch (std::exception const& error) {
        Proxy(Global::log, Tavolen::Logging::warning)
            << "[Web] could not announce the reload of " << flags << ": " << error.what() << std::endl;
    }
}

std::unique_ptr<Tavolen::Dns::Context> Context::resolver() const {
    if (settings_.resolver) return settings_.resolver();
    return std::make_unique<Tavolen::Dns::Context>();
}

Tavolen::Sql::Dsn const& Context::dsn() const {
    if (!settings_.dsn) throw std::runtime_error("no configuration database");
    return *settings_.dsn;
}

void Context::stop() {
    stopping_.store(true);
    // Instructions go first: a worker blocked in Instruction::wait then wakes at once, and the
    // joins below need not sit out its time limit.
    instructions_.stop();
    jobs_.stop();
    workers_.stop();
}

} // namespace Web
