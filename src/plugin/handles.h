#pragma once
// The program's side of the plug-in handles: what the opaque types of the public
// header stand for. Everything here lives on one "smtp" worker thread.
#include <cstddef>
#include <cstdint>
#include "plugin/public/postvane/plugin.h"

namespace Tavolen::Event {
class Loop;
}

namespace Plugin {

// What a connection object (incoming or outgoing) offers to plug-ins.
class SmtpConnection {
public:
    virtual ~SmtpConnection() = default;
    virtual int fd() const = 0;
    virtual bool secure() const = 0;
    virtual bool authenticated() const = 0;
    virtual void setAuthenticated(bool authenticated) = 0;
    // bytes written as if the program had written them; returns the bytes taken
    virtual std::size_t send(char const* data, std::size_t size) = 0;
};

} // namespace Plugin

// One plug-in on one worker thread.
struct PV_Context {
    PV_Context(Tavolen::Event::Loop* loop, std::uint64_t id) : loop(loop), id(id) {}
    Tavolen::Event::Loop* loop;
    std::uint64_t id;
    void* data = nullptr;
};

// One plug-in on one connection. The handle registers itself with its thread while it
// lives, so that a resume call for a connection that is gone can be told apart.
struct PV_Connection {
    // the step runner that the resume calls reach
    class Owner {
    public:
        virtual ~Owner() = default;
        virtual void onFinished(PV_Connection* handle) = 0;
        virtual void onProceed(PV_Connection* handle) = 0;
        virtual void onRetry(PV_Connection* handle) = 0;
    };

    PV_Connection(Plugin::SmtpConnection* connection, std::uint64_t id, Owner* owner);
    PV_Connection(PV_Connection const&) = delete;
    PV_Connection& operator=(PV_Connection const&) = delete;
    ~PV_Connection();

    // whether the handle lives on the calling thread
    static bool live(PV_Connection const* handle);

    Plugin::SmtpConnection* connection;
    std::uint64_t id;
    void* data = nullptr;
    Owner* owner;
    // this plug-in holds the connection's current step
    bool held = false;
    // a resume call made inside the plug-in's own hook call, run from the loop:
    // 0 none, 1 complete, 2 continue, 3 retry
    int deferred = 0;
};

// The message of a step (an outgoing message, the sent MIME message, or a received
// message's JSON document).
struct PV_Message {
    virtual ~PV_Message() = default;
    virtual char const* identifier() const = 0;
    virtual void setIdentifier(char const* identifier) = 0;
    virtual PV_Address* envelope() = 0;
    virtual void setEnvelope(char const* address) = 0;
    virtual PV_Address* recipient() = 0;
    virtual void setRecipient(char const* address) = 0;
    virtual char const* mime() const = 0;
    virtual void setMime(char const* mime) = 0;
    virtual fjson_object* internal() = 0;
};

// An address of a step.
struct PV_Address {
    virtual ~PV_Address() = default;
    virtual char const* email() const = 0;
    virtual bool local() const { return false; }
    virtual void setLocal(bool local) { (void)local; }
};
