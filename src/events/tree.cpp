#include "events/tree.h"
#include "capacity/capacities.h"
#include "capacity/json.h"
#include "capacity/settings.h"

namespace Events {

Ip::Ip(char const* address, double expire, int64_t weight, int64_t ttl) : Message("ip") {
    Tavolen::JSON::Value text(address);
    set("to", text);
    set("ip", text);
    set("expire", Tavolen::JSON::Value(expire));
    set("weight", Tavolen::JSON::Value(static_cast<long long>(weight)));
    set("ttl", Tavolen::JSON::Value(static_cast<long long>(ttl)));
}

void Capacity::fill(::Capacity::Settings const& settings, ::Capacity::Setting const& setting) {
    // a node without "from" is a domain group: the full form
    bool full = !json().contains("from");
    ::Capacity::Json own(setting, full);
    own.members([this](char const* key, Tavolen::JSON::Value const& value) { set(key, value); });
    Tavolen::JSON::Value sources(fjson_type_array);
    sources.append(::Capacity::Json(::Capacity::Setting(), true));
    for (uint32_t id : setting.ids) {
        ::Capacity::Stored const* rule = settings.find(id);
        if (!rule) continue;
        ::Capacity::Json source(*rule, true);
        source.set("id", Tavolen::JSON::Value(static_cast<unsigned long>(rule->id)));
        source.set("name", Tavolen::JSON::Value(rule->name));
        sources.append(source);
    }
    set("sources", sources);
}

Dns::Dns(uint64_t started, uint64_t completed, uint64_t const* active) : Message("dns") {
    set("started", Tavolen::JSON::Value(static_cast<unsigned long>(started)));
    set("completed", Tavolen::JSON::Value(static_cast<unsigned long>(completed)));
    set("threads", Tavolen::JSON::Value(0));
    if (active) set("active", Tavolen::JSON::Value(static_cast<unsigned long>(*active)));
}

} // namespace Events
