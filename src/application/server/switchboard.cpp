/*
 * Keeps one shared set, reasons_, of what holds message intake, and turns component reports into
 * changes of that set or calls on the attached parts. Intake resumes only when no reason is left;
 * Global and Outcomes also pause the delivery state. Since null parts are skipped, attach comes
 * before start. A RabbitMQ error ends the loop directly, while the other fatal errors run the
 * orderly stop, after which onClosed and onClusterClosed end it.
 */
#include "application/server/switchboard.h"
#include "base/logging/global.h"
#include "base/logging/log.h"
#include "database/snapshot.h"
#include "local/pauses.h"
#include "webpush/notifications.h"

namespace Logging = Tavolen::Logging;

void Switchboard::start(std::shared_ptr<Database::Snapshot> const& snapshot) {
    // Global goes in before Addresses comes out, so the set is not empty in between: {Addresses},
    // {Addresses, Global}, {Global} leaves intake paused. The other order would resume it briefly.
    if (globallyPaused(snapshot.get())) pause(Paused::Reason::Global);
    if (!parts_.state || !parts_.state->loading()) resume(Paused::Reason::Addresses);
}

bool Switchboard::globallyPaused(Database::Snapshot const* snapshot) {
    return snapshot && globallyPaused(snapshot->pauses.get());
}

bool Switchboard::globallyPaused(Local::Pauses const* pauses) {
    // the first row without pool, local address, target and tag decides; its id is 0
    // for no row at all
    return pauses && pauses->global().id != 0;
}

namespace {

// the reasons that also keep the messages already taken from their attempts
bool stopsAll(Paused::Reasons const& reasons) {
    return reasons.contains(Paused::Reason::Global) || reasons.contains(Paused::Reason::Outcomes);
}

} // namespace

void Switchboard::pause(Paused::Reason reason) {
    // Read before the add, because only the first reason has to pause intake.
    bool was = reasons_.empty();
    reasons_.add(reason);
    bool const all = reason == Paused::Reason::Global || reason == Paused::Reason::Outcomes;
    if (parts_.state && all) parts_.state->pause(true);
    if (!was) {
        // what waits in the tree goes back unattempted once attempts stop as well
        if (parts_.state && reason == Paused::Reason::Outcomes) parts_.state->release(false);
        return;
    }
    if (parts_.intake) parts_.intake->pause();
    if (parts_.state) parts_.state->release(false);
}

void Switchboard::resume(Paused::Reason reason) {
    bool empty = reasons_.remove(reason);
    bool const all = reason == Paused::Reason::Global || reason == Paused::Reason::Outcomes;
    // The reason has already left the set, so this asks whether the other one still holds: from
    // {Global, Outcomes}, resume(Global) leaves Outcomes and the delivery state stays paused.
    if (parts_.state && all && !stopsAll(reasons_)) parts_.state->pause(false);
    if (!empty) return;
    if (parts_.intake) parts_.intake->resume();
}

void Switchboard::onHolding(Rabbit::Connection*, bool holding) {
    if (holding) pause(Paused::Reason::Outcomes);
    else resume(Paused::Reason::Outcomes);
}

void Switchboard::stop() {
    // The loop keeps running after this call, since the consumers still have messages to settle;
    // it ends later through onClosed.
    if (parts_.loop) parts_.loop->stopping();
    if (parts_.intake) parts_.intake->stop();
    if (parts_.configuration) parts_.configuration->stop();
    if (parts_.web) parts_.web->stop();
    if (parts_.state) parts_.state->release(true);
    if (parts_.workers) parts_.workers->stop();
}

void Switchboard::onReceived(Rabbit::Connection*, std::shared_ptr<Email::Message> const& message) {
    if (parts_.state) parts_.state->add(message);
}

void Switchboard::fatal(char const* prefix, char const* message) {
    Logging::Proxy(Global::log, Logging::critical) << prefix << (message ? message : "") << std::endl;
    failed_ = true;
}

void Switchboard::breakLoop() {
    if (parts_.loop) parts_.loop->stop();
}

void Switchboard::onError(Rabbit::Connection*, char const* message) {
    fatal("RabbitMQ error: ", message);
    // the loop ends at once, without the orderly stop; the teardown ends the rest
    if (broken_) return;
    // Loop::stop ends one level per call, so a repeated error must not call it again.
    broken_ = true;
    breakLoop();
}

void Switchboard::onClosed(Rabbit::Connection*) {
    // the consumers have all ended: leave the cluster, then end the loop
    if (parts_.cluster && parts_.cluster->close()) return;
    // Reached without a cluster part or when close() returned false; otherwise onClusterClosed
    // ends the loop once the cluster is left.
    breakLoop();
}

void Switchboard::onClusterClosed() { breakLoop(); }

void Switchboard::onClusterError(char const* message) {
    fatal("[Cluster] Connection error: ", message);
    stop();
}

void Switchboard::onError(Storage::Connection*, char const* message) {
    fatal("Message store error: ", message);
    stop();
}

void Switchboard::onDownloadCacheError(char const* message) {
    fatal("Download cache error: ", message);
    stop();
}

void Switchboard::onReload(Database::UpdateFlag const& flag) {
    if (parts_.configuration) parts_.configuration->reload(flag);
}

void Switchboard::onLoaded(std::shared_ptr<Database::Snapshot> const& snapshot) {
    Logging::Proxy(Global::log, Logging::info) << "[Database] Snapshot installing" << std::endl;
    // Runs at every load, so Global may be removed without having been set; that is harmless to
    // running intake, whose resume acts only from the paused state.
    if (globallyPaused(snapshot.get())) pause(Paused::Reason::Global);
    else resume(Paused::Reason::Global);
    // the consumers' rewrite rules first: what the tree lets go at the install is read
    // again by them, in memory, under the new rules
    if (parts_.configuration && parts_.intake) parts_.intake->rewrites(parts_.configuration->rewrites());
    if (parts_.state) parts_.state->install(snapshot);
    if (parts_.workers) parts_.workers->assign(snapshot);
    // the web server's snapshot and the web-push notification settings
    if (parts_.web) parts_.web->assign(snapshot);
    if (parts_.notifications && snapshot->notifications) parts_.notifications->update(snapshot->notifications);
    Logging::Proxy(Global::log, Logging::info) << "[Database] Snapshot installed" << std::endl;
}

void Switchboard::onChanged(DeliveryState*) {
    if (parts_.cluster) parts_.cluster->announce();
    resume(Paused::Reason::Addresses);
}

void Switchboard::onIpsChanged(LocalIps const& ips) {
    LocalIps sendingIps(ips, parts_.loopback);
    if (parts_.state) parts_.state->install(sendingIps);
    sending(sendingIps);
}

void Switchboard::sending(LocalIps const& ips) {
    // Only a change acts: for successive lists of 0, 0, 2 and 3 addresses, the first warns and
    // pauses, the third resumes, and the other two do nothing.
    bool held = reasons_.contains(Paused::Reason::Sending);
    if (ips.empty() && !held) {
        Logging::Proxy(Global::log, Logging::warning)
            << "This host has no sending address (127.0.0.1 and ::1 count only with \"loopback\"): the outbox is "
               "held until one exists"
            << std::endl;
        pause(Paused::Reason::Sending);
    } else if (!ips.empty() && held) {
        Logging::Proxy(Global::log, Logging::info) << "A sending address exists: the outbox is taken again" << std::endl;
        resume(Paused::Reason::Sending);
    }
}

void Switchboard::onOutOfConnections(Smtp::Connections* connections, bool incoming, bool) {
    Logging::Proxy(Global::log, Logging::warning)
        << "Maximum number of SMTP connections reached (" << (connections ? connections->incoming() : 0)
        << " incoming, " << (connections ? connections->outgoing() : 0)
        << " outgoing). No longer accepting new connections." << std::endl;
    if (!incoming) return;
    // This may run on a worker thread, so it reads the atomic copy stored by attach instead of
    // parts_.
    if (auto* workers = workers_.load()) workers->pause();
}

void Switchboard::onConnectionsAvailable(Smtp::Connections*, bool incoming, bool outgoing) {
    if (incoming) {
        Logging::Proxy(Global::log, Logging::info) << "Resume accepting SMTP connections" << std::endl;
        if (parts_.workers) parts_.workers->resume();
    }
    // One report may carry both flags, so this check does not depend on the one above.
    if (outgoing && parts_.state) parts_.state->runqueues();
}
