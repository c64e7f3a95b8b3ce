/*
 * Writes a Setting out as a JSON object by walking the field tables of Element and Connection, the
 * same ones that name the database columns, so a row added to a table shows up here by itself.
 * Numbers go out as stored. Switches go through Flags, which keeps an unset switch (-1) apart from
 * one that is off (0).
 */
#include "capacity/json.h"
#include <cstring>
#include "capacity/settings.h"

namespace Capacity {

Json::Json(Setting const& setting, bool full) : Tavolen::JSON::Value(fjson_type_object) {
    for (auto [scope, element] : {std::pair{"domain_", &setting.domain}, std::pair{"ip_", &setting.ip}})
        for (auto const& field : Element::fields)
            set((std::string(scope) + field.name).c_str(), Value((element->*field.member).get()));
    Connection const& connection = setting.connection;
    // in the order of the event: the limits, the idle time, the least messages, the
    // other times
    auto limit = [&](bool minimum) {
        // The test equals `minimum` either for connection_minmessages alone or for the other two
        // limits, so limit(false) and limit(true) together write each limit once.
        for (auto const& field : Connection::limits)
            if ((std::strcmp(field.name, "connection_minmessages") == 0) == minimum)
                set(field.name, Value((connection.*field.member).get()));
    };
    limit(false);
    for (auto const& field : Connection::times) {
        set(field.name, Value((connection.*field.member).get()));
        // connection_maxidletime is the first entry of the times, so the least messages land
        // between it and connection_offlinetime.
        if (std::strcmp(field.name, "connection_maxidletime") == 0) limit(true);
    }
    for (auto const& field : Connection::timeouts) set(field.name, Value((connection.*field.member).get()));
    set("security", Value(connection.security.name()));
    Flags const& flags = connection.flags;
    set("timeout_means_delivered", Value(flags.value(Flags::TIMEOUT_MEANS_DELIVERED)));
    set("lost_means_delivered", Value(flags.value(Flags::LOST_MEANS_DELIVERED)));
    set("intro_error", Value(flags.intro_error_value()));
    set("prefer_idle_connections", Value(flags.value(Flags::PREFER_IDLE_CONNECTIONS)));
    set("greylisted_src_ip", Value(flags.value(Flags::GREYLISTED_SRC_IP)));
    set("greylisted_dst_ip", Value(flags.value(Flags::GREYLISTED_DST_IP)));
    if (full) {
        set("retry_bind_errors", Value(flags.value(Flags::RETRY_BIND_ERRORS)));
        set("maxqueue", Value(setting.maxqueue.get()));
    }
}

} // namespace Capacity
