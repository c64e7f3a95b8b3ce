#include "dns/core/socket.h"
#include <arpa/nameser.h>
#include <functional>
#include <optional>
#include <stdexcept>
#include <netinet/in.h>
#include <sys/socket.h>
#include "dns/core/message.h"

namespace DNS {

namespace {

// An answer longer than the receive buffer arrives cut, and the cut bytes do not
// parse. What does survive is the header and the question: they make a stand-in
// answer with the TC bit, which the lookup treats like any truncated answer.
std::vector<unsigned char> standin(std::vector<unsigned char> const& bytes) {
    if (bytes.size() < NS_HFIXEDSZ) return {};
    unsigned char const* start = bytes.data();
    unsigned char const* end = start + bytes.size();
    unsigned int questions = unsigned(start[4] << 8 | start[5]);
    unsigned char const* position = start + NS_HFIXEDSZ;
    for (unsigned int i = 0; i < questions; ++i) {
        int length = ns_name_skip(&position, end);
        if (length < 0 || end - position < 4) return {};
        position += 4;
    }
    std::vector<unsigned char> result(start, position);
    result[2] |= 0x02; // TC
    for (int i = 6; i < 12; ++i) result[i] = 0; // no records
    return result;
}

} // namespace

bool Inbound::Subscription::operator<(Subscription const& that) const {
    if (id != that.id) return id < that.id;
    int order = server.compare(that.server);
    if (order != 0) return order < 0;
    return std::less<Processor*>()(processor, that.processor);
}

void Inbound::subscribe(Processor* processor, Ip const& server, unsigned short id) {
    subscribers_.insert(Subscription{id, server, processor});
}

void Inbound::unsubscribe(Processor* processor, Ip const& server, unsigned short id) {
    subscribers_.erase(Subscription{id, server, processor});
    if (subscribers_.empty()) reset();
}

void Socket::add(sockaddr const* sender, std::vector<unsigned char>&& bytes, bool cut) {
    if (sender->sa_family == AF_INET || sender->sa_family == AF_INET6)
        received_.push_back(Received{Ip(sender), std::move(bytes), cut});
    handler_->onActive(this);
}

void Socket::add(Ip const& sender, std::vector<unsigned char>&& bytes, bool cut) {
    received_.push_back(Received{sender, std::move(bytes), cut});
    handler_->onActive(this);
}

std::size_t Socket::process(std::size_t maxcalls) {
    Watcher watcher(this);
    std::size_t count = 0;
    while (count < maxcalls && !received_.empty()) {
        Received entry = std::move(received_.front());
        received_.pop_front();
        if (entry.cut) entry.bytes = standin(entry.bytes);
        if (entry.bytes.empty()) continue;
        std::optional<Response> response;
        try {
            response.emplace(entry.bytes.data(), entry.bytes.size());
        } catch (std::runtime_error const&) {
            continue;
        }
        unsigned short id = response->id();
        onReceivedId(id);
        if (!watcher.valid()) return count;
        // Lookups that drew the same identifier may wait on one socket for the
        // same server: each is offered the answer in turn until one takes it. One
        // that ignores an answer (its question is another) stays subscribed.
        std::vector<Subscription> candidates;
        for (auto found = subscribers_.lower_bound(Subscription{id, entry.sender, nullptr});
             found != subscribers_.end() && found->id == id && found->server == entry.sender; ++found)
            candidates.push_back(*found);
        for (auto const& candidate : candidates) {
            if (!subscribers_.count(candidate)) continue;
            if (candidate.processor->onReceived(entry.sender, *response)) ++count;
            if (!watcher.valid()) return count;
            if (!subscribers_.count(candidate)) break;
        }
    }
    return count;
}

unsigned int nameServerAddress(Ip const& server, sockaddr_storage* address) {
    *address = sockaddr_storage{};
    if (server.version() == 6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(address);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(53);
        in6->sin6_addr = static_cast<in6_addr const&>(server);
        return sizeof(sockaddr_in6);
    }
    auto* in = reinterpret_cast<sockaddr_in*>(address);
    in->sin_family = AF_INET;
    in->sin_port = htons(53);
    in->sin_addr = static_cast<in_addr const&>(server);
    return sizeof(sockaddr_in);
}

} // namespace DNS
