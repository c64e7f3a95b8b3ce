#pragma once
// What the application needs of the delivery state (the tree that takes every consumed
// message and decides where and when it goes), reduced to the calls the application
// makes. `DeliveryTree` (deliverytree.h) implements it over the tree's root.
#include <memory>

class LocalIps;

namespace Database {
class Snapshot;
}
namespace Email {
class Message;
}

class DeliveryState {
public:
    // Told when the sending addresses have all been loaded (main thread).
    class Handler {
    public:
        virtual void onChanged(DeliveryState* state) = 0;

    protected:
        ~Handler() = default;
    };

    virtual ~DeliveryState() = default;

    // a message taken from the outbox or a temporary queue
    virtual void add(std::shared_ptr<Email::Message> const& message) = 0;
    // a new configuration snapshot
    virtual void install(std::shared_ptr<Database::Snapshot> const& snapshot) = 0;
    // the host's addresses changed (loopback already left out unless allowed)
    virtual void install(LocalIps const& ips) = 0;
    // all traffic is paused (true) or no longer (false); changes together with the
    // application's global pause reason
    virtual void pause(bool all) = 0;
    // lets go of every message held in the queues; with stop also of the parked ones,
    // for good
    virtual void release(bool stop) = 0;
    // whether sending addresses are still being loaded
    virtual bool loading() const = 0;
    // connections became free: offer waiting messages to them
    virtual void runqueues() = 0;
};
