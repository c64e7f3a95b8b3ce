#pragma once
// The WebSockets of the live monitors after they have connected: one thread
// ("websockets") owns them, reads from them, writes every event to them and learns when
// they close. Producers (the main loop) never touch a socket: they queue a shared JSON
// value on its `Socket` and wake that thread, which writes each value as one WebSocket
// text message (`Buffer`).
//
// Bounds: a socket's queued events and the bytes its peer has not taken yet are capped
// (`Limits`); past the cap the socket is closed with 1008 and what it holds is dropped.
// Stopping (`Thread::close`, the destruction of the pool) closes every socket at once,
// those still waiting for the take-over included, and tells their endpoints.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include "base/event/loop.h"
#include "base/event/watchers.h"
#include "base/json/value.h"
#include "mime/filter/codecs.h"

namespace Tavolen::Httpd {
class Endpoint;
class WebSocket;
} // namespace Tavolen::Httpd

namespace Web {

class LiveMonitor;
class Nodes;
class Remnant;
class Thread;

// The descriptors that handing loops keep of the connections they handed over (see
// Thread::add), shared by the thread and those loops' remnants.
struct Remnants {
    std::mutex lock;
    std::set<Remnant*> all;
};

// The bounds of one socket.
struct Limits {
    // the most bytes a socket holds in its queue (each event counted with its text and
    // `entry`), and likewise written that its peer has not taken yet (with what the
    // thread is about to write); past either the socket is closed with 1008
    std::size_t bytes = std::size_t(16) << 20;
    static constexpr std::size_t entry = 64;
    // the size of the pieces in which an event's text is written (each piece one frame);
    // 0: the whole text in one frame (built in memory first)
    std::size_t piece = 4096;
};

// The text of one JSON value as one WebSocket text message: every piece it is given
// becomes a frame (the first a text frame, the others continuation frames, none final);
// its destruction writes an empty final continuation frame when it wrote any. Invalid
// UTF-8 is written as U+FFFD.
class Buffer : public Tavolen::JSON::Processor, public Tavolen::Filter::Result {
public:
    explicit Buffer(Tavolen::Httpd::WebSocket* socket) : socket_(socket) {}
    Buffer(Buffer const&) = delete;
    Buffer& operator=(Buffer const&) = delete;
    ~Buffer() override;

    // a piece of the text: what the UTF-8 check lets through of it is one frame
    std::size_t process(char const* data, std::size_t size) override;
    // the check's output
    std::size_t append(char const* data, std::size_t size, bool persistent) override;
    using Tavolen::Filter::Result::append;

    std::uint64_t frames() const { return frames_; }

    // the text in pieces of the size (0: whole, checked, in one final text frame)
    static void write(Tavolen::Httpd::WebSocket* socket, std::string const& text, std::size_t piece);

private:
    Tavolen::Httpd::WebSocket* socket_;
    std::uint64_t frames_ = 0;
    std::string piece_;
    Tavolen::Filter::Utf8Validate filter_{this, true};
};

// One WebSocket as the "websockets" thread serves it: a queue of events and a count of
// pings to send. The endpoint that asked for it owns it and deletes it when the
// WebSocket closes (on the "websockets" thread).
//
// Events are queued as their JSON text, printed on the producer's thread and shared
// between the sockets of one event: the JSON library's nodes never cross threads.
class Socket : private Tavolen::Event::SyncHandler {
public:
    using Text = std::shared_ptr<std::string const>;
    // the compact JSON text of the value
    static Text print(Tavolen::JSON::Value const& value);

    Socket(Thread* thread, Tavolen::Httpd::WebSocket* websocket, Tavolen::Httpd::Endpoint* endpoint,
           Limits const& limits, Remnant* remnant = nullptr);
    Socket(Socket const&) = delete;
    Socket& operator=(Socket const&) = delete;
    // stops the wake-up; the values still queued are released unwritten
    virtual ~Socket();

    // any thread: queues the text (shared, not copied) and wakes the thread; false when
    // it was dropped because the socket went over its bound (it is then closed)
    bool push(Text const& text);
    bool push(Tavolen::JSON::Value const& value) { return push(print(value)); }
    // any thread: one more ping, sent after the queued events
    void ping();
    // any thread: a close frame without status code after the queued events and pings
    void finish();
    // any thread: the bytes queued and not yet taken by the thread (as the bound counts them)
    std::size_t queued();

    // "websockets" thread: writes the queue and the pings
    void onSynchronize() override;

    Tavolen::Httpd::WebSocket* websocket() const { return websocket_; }
    Tavolen::Httpd::Endpoint* endpoint() const { return endpoint_; }
    // the socket went over its bounds: it is closed with 1008, nothing more is queued
    bool overflowed() const { return overflow_.load(); }
    // what logged the upgrade on (Thread::credential)
    std::string const& credential() const { return credential_; }

private:
    friend class Thread;
    // any thread: the credential ended; closed with 1008 like an overflow
    void revoke();
    // "websockets" thread: bound to its loop
    void bind(Tavolen::Event::Loop* loop);

    Thread* thread_;
    Tavolen::Httpd::WebSocket* websocket_;
    Tavolen::Httpd::Endpoint* endpoint_;
    // the handing loop's descriptor of the connection (null: none kept)
    Remnant* remnant_;
    Limits limits_;
    std::string credential_;
    // the WebSocket's place in the HTTP server's bound (null: none)
    std::shared_ptr<void> place_;
    std::mutex lock_;
    std::vector<Text> queue_;
    // what the queue holds (guarded)
    std::size_t queued_ = 0;
    std::atomic<std::int64_t> pings_{0};
    std::atomic<bool> overflow_{false};
    std::atomic<bool> finish_{false};
    Tavolen::Event::SyncWatcher watcher_;
};

// The "websockets" thread: its own loop and the hand-over of sockets to it.
class Thread : private Tavolen::Event::SyncHandler {
public:
    // starts the thread unless told not to (tests hand sockets over before it runs)
    explicit Thread(Limits const& limits = Limits(), bool start = true);
    Thread(Thread const&) = delete;
    Thread& operator=(Thread const&) = delete;
    // closes what is left (see close), stops the loop and joins the thread
    virtual ~Thread();

    // the web server's thread, from an endpoint's onConnected: the WebSocket's socket
    // leaves that thread's loop and is handed over; the returned socket is the caller's.
    // The thread takes it over once the handing loop has had its next turn (the
    // WebSocket is still being built while onConnected runs).
    //
    // The handing loop may still touch the descriptor it watched (its event library
    // takes a descriptor out of its kernel set lazily, at the next event for it), so
    // that descriptor stays with that loop as a `Remnant`, and the socket goes on with a
    // duplicate. Once the duplicate is closed the remnant is closed on the handing
    // loop's thread (or by `abandon` once that loop has ended).
    Socket* add(Tavolen::Httpd::WebSocket* websocket, Tavolen::Httpd::Endpoint* endpoint);

    // the thread that ran the loop has ended (joined), after close: the descriptors that
    // loop kept are closed now
    void abandon(Tavolen::Event::Loop* loop);

    // the handing thread: the credential (a login's or a token's) of the sockets added
    // from now on; empty for none
    void credential(std::string value);
    // any thread: the sockets added under the credential, or under one the predicate
    // calls ended, are closed with 1008
    void revoke(std::string const& credential);
    void revokeIf(std::function<bool(std::string const&)> const& ended);

    // any thread but "websockets", once nothing hands over sockets any more (the web
    // server's thread has ended): every socket, taken over or still waiting, gets a close
    // frame (1001), its endpoint hears onClosed and the WebSocket is destroyed. Returns
    // when that is done; sockets added later are closed the same way at their take-over.
    void close();

    // starts the thread of a thread object built without it
    void start();

    Limits const& limits() const { return limits_; }
    Tavolen::Event::Loop* loop() { return &loop_; }
    // the sockets the thread serves (taken over, not yet closed), and those ready for
    // the take-over
    std::size_t served();
    std::size_t waiting();
    // the handing loop's next turn: the socket is ready for the take-over
    void ready(Socket* socket);

    void onSynchronize() override;

private:
    friend class Socket;
    // "websockets" thread (or the caller's while the thread never ran): the sockets
    // ready (all: also those still pending) are served by this loop from now on
    void takeOver(bool all = false);
    void closeAll();
    void forget(Socket* socket);
    // any thread: the remnants whose duplicates are closed go back to their loops
    void returnRemnants();

    Limits limits_;
    Tavolen::Event::ThreadLoop loop_;
    Tavolen::Event::SyncWatcher watcher_;
    std::mutex lock_;
    std::condition_variable closed_;
    // handed over while the WebSocket is still being built, then ready for the take-over
    std::vector<Socket*> pending_;
    std::vector<Socket*> handover_;
    std::set<Socket*> served_;
    // of sockets destroyed: returned once their WebSockets (and duplicates) are gone
    std::vector<Remnant*> released_;
    std::shared_ptr<Remnants> remnants_ = std::make_shared<Remnants>();
    std::string credential_;
    bool stop_ = false;
    bool closing_ = false;
    bool done_ = false;
    std::thread thread_;
};

class Spy;
class SpyTree;

// The message spies that wait for an SMTP connection to borrow them (spies.h). The
// count follows the list under the lock and is read without it as the quick test
// whether there is any idle spy at all.
struct IdleSpies {
    std::mutex lock;
    std::vector<Spy*> list;
    std::atomic<std::uint64_t> count{0};
};

// The process-wide owner of the "websockets" thread and of the idle message spies.
class Sockets {
public:
    explicit Sockets(Limits const& limits = Limits(), bool start = true) : thread_(limits, start) {}
    Sockets(Sockets const&) = delete;
    Sockets& operator=(Sockets const&) = delete;
    // the spies still idle (their WebSockets never connected: those that did were
    // closed first) go with it
    virtual ~Sockets();

    Thread& thread() { return thread_; }
    IdleSpies& spies() { return spies_; }

private:
    Thread thread_;
    IdleSpies spies_;
};

// The one WebSocket pool of the process. Built before the web server and destroyed
// after it, on the main thread once the main loop has ended (the monitors it still
// knows are deleted there). The web server closes its sockets (`close`) before its own
// HTTP server goes, since every WebSocket reports its end to that server.
class Pool : public Sockets {
public:
    explicit Pool(Limits const& limits = Limits(), bool start = true) : Sockets(limits, start) {}
    ~Pool() override;

    // closes every socket (Thread::close)
    void close() { thread().close(); }

    // main thread: what the live monitors watch (null: "/events" is refused with 404)
    void nodes(Nodes* nodes) { nodes_ = nodes; }
    Nodes* nodes() const { return nodes_; }

    // main thread: what the message spies ask of the delivery tree (null: "/monitor" is
    // refused with 404)
    void spytree(SpyTree* tree) { spytree_ = tree; }
    SpyTree* spytree() const { return spytree_; }

    // main thread: the live monitors alive, which the pool deletes when it goes
    void enroll(LiveMonitor* monitor);
    void withdraw(LiveMonitor* monitor);
    std::size_t monitors();

private:
    Nodes* nodes_ = nullptr;
    SpyTree* spytree_ = nullptr;
    std::mutex lock_;
    std::set<LiveMonitor*> monitors_;
};

} // namespace Web
