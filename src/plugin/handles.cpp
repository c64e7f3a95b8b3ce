/*
 * Records the live connection handles of each thread, added on construction and removed on
 * destruction, so live() can judge a possibly deleted handle by its address without reading it.
 */
#include "plugin/handles.h"
#include <unordered_set>

namespace {

// the handles of the connections of this thread
std::unordered_set<PV_Connection const*>& registry() {
    thread_local std::unordered_set<PV_Connection const*> handles;
    return handles;
}

} // namespace

PV_Connection::PV_Connection(Plugin::SmtpConnection* connection, std::uint64_t id, Owner* owner)
    : connection(connection), id(id), owner(owner) {
    registry().insert(this);
}

PV_Connection::~PV_Connection() { registry().erase(this); }

bool PV_Connection::live(PV_Connection const* handle) { return handle && registry().count(handle) > 0; }
