#include "identifier/mx.h"
#include <algorithm>

namespace Identifier {

int compareCaseless(char const* a, char const* b) {
    if (!a) a = "";
    if (!b) b = "";
    for (;; ++a, ++b) {
        unsigned char x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y) return x < y ? -1 : 1;
        if (x == 0) return 0;
    }
}

bool MxServer::operator==(MxServer const& that) const {
    return priority == that.priority && compareCaseless(name.ascii(), that.name.ascii()) == 0;
}

bool MxServer::operator<(MxServer const& that) const {
    if (priority != that.priority) return priority < that.priority;
    return compareCaseless(name.ascii(), that.name.ascii()) < 0;
}

NormalizedMxs::NormalizedMxs(Tavolen::Dns::MxRecords const& records) : hasRecords(!records.empty()) {
    std::uint32_t level = 0;
    bool first = true;
    std::uint32_t previous = 0;
    servers.reserve(records.size());
    for (auto const& record : records) {
        if (!first && record.preference() != previous) ++level;
        first = false;
        previous = record.preference();
        try {
            Tavolen::Dns::Hostname name(record.target(), false);
            // a name that converts to nothing (the root) is no server either
            if (name.empty()) continue;
            servers.emplace_back(std::move(name), level);
        } catch (std::bad_alloc const&) {
            throw;
        } catch (...) {
            // a name from the answer that cannot be converted gives no server
        }
    }
    std::sort(servers.begin(), servers.end());
}

bool NormalizedMxs::add(Tavolen::Dns::Hostname const& name, Tavolen::Dns::TlsaRecords&& records) {
    for (auto& server : servers) {
        if (compareCaseless(server.name.ascii(), name.ascii()) != 0) continue;
        server.tlsa = std::make_shared<Tavolen::Dns::TlsaRecords const>(std::move(records));
        return true;
    }
    return false;
}

bool NormalizedMxs::operator==(NormalizedMxs const& that) const {
    return servers.size() == that.servers.size() && std::equal(servers.begin(), servers.end(), that.servers.begin());
}

bool NormalizedMxs::operator<(NormalizedMxs const& that) const {
    if (servers.size() != that.servers.size()) return servers.size() < that.servers.size();
    for (std::size_t i = 0; i < servers.size(); ++i) {
        if (servers[i] < that.servers[i]) return true;
        if (that.servers[i] < servers[i]) return false;
    }
    return false;
}

} // namespace Identifier
