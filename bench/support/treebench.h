#pragma once
// What the delivery-tree benchmarks share: the parts of a wired tree over a private
// configuration database and loop, and a monitor that only counts what it is sent.
#include <fstream>
#include <memory>
#include <string>
#include "../../tests/status/configdb.h"
#include "network/localips/localips.h"
#include "base/event/loop.h"
#include "events/message.h"
#include "smtp/shared/connections.h"
#include "status/root/root.h"
#include "status/core/watcher.h"
#include "status/wiring/wiredregistries.h"

namespace TreeBench {

struct Limits : Smtp::Handler {
    void onOutOfConnections(Smtp::Connections*, bool, bool) override {}
    void onConnectionsAvailable(Smtp::Connections*, bool, bool) override {}
};

// a monitor that only keeps the size of what it is sent
struct Sink : Status::Watcher {
    void notify(Events::Message const& event) const override { bytes += event.json().str().size(); }
    mutable std::size_t bytes = 0;
};

// A benchmark's tree derives from this: it fills the database (inside a transaction of
// its own), then `start` makes the registries and the root on that snapshot.
struct Parts {
    Parts() {
        std::ofstream(dir.file("resolv.conf")) << "";
        std::ofstream(dir.file("hosts")) << "";
    }
    Parts(Parts const&) = delete;
    Parts& operator=(Parts const&) = delete;
    ~Parts() {
        if (root) root->release(true);
        root.reset();
    }

    // a sending address that relays through itself, named "out<name>.test"
    void relay(std::string const& ip, std::string const& name) {
        db.run("insert into external_mtas (server, ip, bind_ip, connect_ip, connect_port, protocol) values (1, '" +
               ip + "', '" + ip + "', '', 25, 'nat')");
        db.run("insert into mtanames (ip, name) values ('" + ip + "', 'out" + name + ".test')");
    }

    void start() {
        connections.outgoing(1);
        Status::WiredRegistries::Settings wiring;
        wiring.connections = &connections;
        registries = std::make_unique<Status::WiredRegistries>(LocalIps(LocalIps(), false), wiring);
        Status::Root::Settings paths;
        paths.resolvconf = dir.file("resolv.conf");
        paths.hosts = dir.file("hosts");
        root = std::make_unique<Status::Root>(&loop, nullptr, paths, db.snapshot(), nullptr, registries.get());
    }

    Testing::TempDir dir;
    StatusTest::ConfigDb db;
    Tavolen::Event::ThreadLoop loop;
    Limits limits;
    Smtp::Connections connections{&loop, 0, 1, 0, &limits};
    std::unique_ptr<Status::WiredRegistries> registries;
    std::unique_ptr<Status::Root> root;
};

} // namespace TreeBench
