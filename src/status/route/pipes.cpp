#include "status/route/pipes.h"
#include <algorithm>
#include "status/route/pipe.h"

namespace Status {

namespace {

bool early(Pipe const* pipe) { return pipe->state() < Pipe::IDLING; }
bool idling(Pipe const* pipe) { return pipe->state() == Pipe::IDLING; }
bool any(Pipe const*) { return true; }

bool carries(Pipe const* pipe, Tag const& tag) {
    for (auto const& own : pipe->tags())
        if (own == tag) return true;
    return false;
}

std::size_t load(Pipe const* pipe) { return static_cast<std::size_t>(pipe->count()) + pipe->waiting(); }

} // namespace

std::size_t Pipes::count(std::function<bool(Pipe const*)> const& predicate) const {
    return static_cast<std::size_t>(std::count_if(pipes_.begin(), pipes_.end(), predicate));
}

std::size_t Pipes::tagged(std::function<bool(Pipe const*)> const& predicate, Tag const& tag) const {
    return count([&](Pipe const* pipe) { return predicate(pipe) && carries(pipe, tag); });
}

std::size_t Pipes::each(std::function<bool(Pipe const*)> const& predicate, Callback const& callback) const {
    std::size_t total = 0;
    for (Pipe const* pipe : pipes_) {
        if (!predicate(pipe)) continue;
        ++total;
        for (auto const& tag : pipe->tags()) callback(tag, 1);
    }
    return total;
}

std::size_t Pipes::connecting() const { return count(early); }
std::size_t Pipes::idle() const { return count(idling); }

std::size_t Pipes::scheduled(double t) const {
    return count([t](Pipe const* pipe) { return early(pipe) && pipe->scheduled() > t; });
}

double Pipes::lastScheduledConnect() const {
    double last = 0;
    for (Pipe const* pipe : pipes_)
        if (early(pipe)) last = std::max(last, pipe->scheduled());
    return last;
}

double Pipes::lastScheduledAttempt() const {
    double last = 0;
    for (Pipe const* pipe : pipes_)
        if (pipe->state() == Pipe::BUSY) last = std::max(last, pipe->scheduled());
    return last;
}

std::size_t Pipes::queue() const {
    std::size_t total = 0;
    for (Pipe const* pipe : pipes_) total += pipe->waiting();
    return total;
}

std::size_t Pipes::queue(Tag const& tag) const {
    std::size_t total = 0;
    for (Pipe const* pipe : pipes_) total += pipe->queue(tag);
    return total;
}

std::size_t Pipes::queue(Callback const& callback) const {
    std::size_t total = 0;
    for (Pipe const* pipe : pipes_) total += pipe->queue(callback);
    return total;
}

std::size_t Pipes::connections(Callback const& callback) const { return each(any, callback); }
std::size_t Pipes::connecting(Callback const& callback) const { return each(early, callback); }
std::size_t Pipes::idle(Callback const& callback) const { return each(idling, callback); }
std::size_t Pipes::connections(Tag const& tag) const { return tagged(any, tag); }
std::size_t Pipes::connecting(Tag const& tag) const { return tagged(early, tag); }
std::size_t Pipes::idle(Tag const& tag) const { return tagged(idling, tag); }

bool Pipes::enqueue(Email::Deliverable const& parcel, std::size_t fill) {
    if (pipes_.empty()) return false;
    std::size_t limit = fill == 0 ? 1 : fill;
    Pipe* best = pipes_.front();
    for (std::size_t i = 1; i < pipes_.size(); ++i) {
        Pipe* candidate = pipes_[i];
        std::size_t a = load(best), b = load(candidate);
        if (a == b) {
            // a fixed order of the slots decides between equals
            if (std::less<Pipe*>()(best, candidate)) best = candidate;
        } else if (a < limit || b < limit) {
            // the fullest of those that have not had their share yet
            if (a < limit && b < limit) {
                if (b > a) best = candidate;
            } else if (b < limit) {
                best = candidate;
            }
        } else if (b < a) {
            best = candidate;
        }
    }
    best->add(parcel);
    return true;
}

void Pipes::close(Pipe* pipe) {
    pipe->close();
    pipes_.erase(std::remove(pipes_.begin(), pipes_.end(), pipe), pipes_.end());
}

std::size_t Pipes::close(std::function<bool(Pipe const*)> const& predicate) {
    std::vector<Pipe*> kept, closing;
    for (Pipe* pipe : pipes_) (predicate(pipe) ? closing : kept).push_back(pipe);
    pipes_.swap(kept);
    // closed once the list is whole, since a close may reach back into the route
    for (Pipe* pipe : closing) pipe->close();
    return closing.size();
}

std::size_t Pipes::closeconnecting() { return close(early); }

std::size_t Pipes::closeall() {
    return close([](Pipe const* pipe) { return pipe->state() <= Pipe::IDLING; });
}

std::size_t Pipes::closeidle(std::size_t n) {
    std::size_t closed = 0;
    while (closed < n) {
        auto first = pipes_.end();
        for (auto it = pipes_.begin(); it != pipes_.end(); ++it) {
            if (!idling(*it)) continue;
            if (first == pipes_.end() || (*it)->deadline() < (*first)->deadline()) first = it;
        }
        if (first == pipes_.end()) break;
        Pipe* pipe = *first;
        pipes_.erase(first);
        pipe->close();
        ++closed;
    }
    return closed;
}

std::size_t Pipes::closeexpired(double t) {
    std::size_t before = pipes_.size();
    pipes_.erase(std::remove_if(pipes_.begin(), pipes_.end(),
                                [t](Pipe const* pipe) { return idling(pipe) && pipe->deadline() < t; }),
                 pipes_.end());
    return before - pipes_.size();
}

void Pipes::release() {
    for (Pipe* pipe : pipes_) pipe->release();
}

void Pipes::release(Tag const& tag) {
    for (Pipe* pipe : pipes_) pipe->release(tag);
}

void Pipes::release(DomainGroup const* group) {
    for (Pipe* pipe : pipes_) pipe->release(group);
}

void Pipes::release(Tag const& tag, DomainGroup const* group) {
    for (Pipe* pipe : pipes_) pipe->release(tag, group);
}

} // namespace Status
