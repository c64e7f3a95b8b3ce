#pragma once
// What the application needs of the delivery state (the tree that takes every consumed
// message and decides where and when it goes), reduced to the calls the application
// makes. The delivery tree implements it; until it is part of the program,
// `HeldDeliveryState` stands in for it.
#include <list>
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

// The stand-in until the delivery tree is part of the program: it keeps every message
// it is given, unsent, until it is told to release them; a released message goes back
// to its source (the broker requeues it), so nothing is lost. It has no sending
// addresses to load. Main thread.
class HeldDeliveryState : public DeliveryState {
public:
    HeldDeliveryState() = default;
    ~HeldDeliveryState() override;

    void add(std::shared_ptr<Email::Message> const& message) override;
    void install(std::shared_ptr<Database::Snapshot> const& snapshot) override;
    void install(LocalIps const& ips) override;
    void pause(bool all) override { paused_ = all; }
    void release(bool stop) override;
    bool loading() const override { return false; }
    void runqueues() override {}

    std::size_t held() const { return messages_.size(); }
    bool paused() const { return paused_; }
    bool stopped() const { return stopped_; }

private:
    std::list<std::shared_ptr<Email::Message>> messages_;
    std::shared_ptr<Database::Snapshot> snapshot_;
    bool paused_ = false;
    bool stopped_ = false;
    bool warned_ = false;
};
