#include "events/sender.h"
#include <algorithm>
#include "base/toolbox/datetime.h"
#include "capacity/capacities.h"
#include "capacity/json.h"
#include "capacity/reduced.h"
#include "capacity/settings.h"
#include "events/tree.h"

namespace Events {

Tavolen::JSON::Value utc(double seconds) {
    Tavolen::Toolbox::DateTime time(seconds);
    return Tavolen::JSON::Value(time.sql(false));
}

Reduced::Times::Times(double required, double remaining) : Tavolen::JSON::Value(fjson_type_object) {
    set("elapsed", Tavolen::JSON::Value(required - remaining));
    set("remaining", Tavolen::JSON::Value(remaining));
    set("required", Tavolen::JSON::Value(required));
}

char const* Reduced::state(Status::Reduced const& reduced) {
    double elapsed = reduced.now() - reduced.since;
    if (elapsed < reduced.pause) return "paused";
    if (elapsed < reduced.pause + reduced.duration) return "reduced";
    return "finished";
}

void Reduced::keys(Status::Reduced const& reduced) {
    double elapsed = reduced.now() - reduced.since;
    set("since", utc(reduced.date(reduced.since)));
    set("pause", Times(reduced.pause, std::max(0.0, reduced.pause - elapsed)));
    set("duration", Times(reduced.duration, std::max(0.0, reduced.pause + reduced.duration - elapsed)));
    set("code", Tavolen::JSON::Value(reduced.code));
    set("message", reduced.message);
    set("id", Tavolen::JSON::Value(static_cast<unsigned long>(reduced.id)));
    set("state", Tavolen::JSON::Value(state(reduced)));
}

namespace {

char const* patternType(int type) {
    switch (type) {
        case ::Capacity::Reduced::REGEX:
            return "regex";
        case ::Capacity::Reduced::FNMATCH:
            return "fnmatch";
        case ::Capacity::Reduced::SUBSTR:
            return "substr";
        default:
            return "invalid";
    }
}

} // namespace

void Capacity::reduction(::Capacity::Settings const& settings, Status::Reduced const& reduced) {
    // only while the reduction is in force
    if (!reduced.inforce()) return;
    Tavolen::JSON::Value state(fjson_type_object);
    state.set("since", utc(reduced.date(reduced.since)));
    state.set("pause", Tavolen::JSON::Value(reduced.pause));
    state.set("duration", Tavolen::JSON::Value(reduced.duration));
    state.set("state", Tavolen::JSON::Value(reduced.pausing() ? "paused" : "reduced"));
    state.set("code", Tavolen::JSON::Value(reduced.code));
    state.set("message", reduced.message);
    set("reduced", state);
    // the flood response, when the settings still have it
    ::Capacity::Reduced const* flood = settings.reduced().fetch(reduced.id);
    if (!flood) return;
    ::Capacity::Json source(*flood, false);
    source.set("id", Tavolen::JSON::Value(static_cast<unsigned long>(flood->id)));
    source.set("name", Tavolen::JSON::Value(flood->name));
    source.set("pause", Tavolen::JSON::Value(static_cast<long long>(flood->pause)));
    source.set("duration", Tavolen::JSON::Value(static_cast<long long>(flood->duration)));
    source.set("pattern", Tavolen::JSON::Value(flood->pattern));
    source.set("type", Tavolen::JSON::Value(patternType(flood->type)));
    Tavolen::JSON::Value sources = json().get("sources").clone(true);
    sources.append(source);
    set("sources", sources);
}

} // namespace Events
