#pragma once
// The DKIM part of a configuration snapshot: the usable keys, their patterns and the
// keys that sign every message. Built on the loader thread, then read-only and shared
// by every SMTP worker.
#include <functional>
#include <vector>
#include "dkim/key.h"
#include "dkim/pattern.h"

namespace Tavolen::Mail {
class Message;
}

namespace DKIM {

// the keys of the "global" patterns, each once, in pattern order
class Always {
public:
    Always() = default;
    virtual ~Always() = default;

    void add(Key const* key);
    bool contains(Key const* key) const;
    std::vector<Key const*> const& list() const { return list_; }
    bool empty() const { return list_.empty(); }

private:
    std::vector<Key const*> list_;
};

// Gives the message a signing entry (when the key signs DKIM) and, with a service id,
// a sealing entry (when it seals ARC), each with its own copy of the key.
void attach(Key const& key, Tavolen::Mail::Message* message, char const* authservId);

class Settings {
public:
    // An empty part: no keys.
    Settings();
    // Reads keys and patterns; keys that failed their DNS confirmation are left out
    // with their patterns. A failing statement throws.
    Settings(Tavolen::Sql::Connection* connection, Settings const* previous, Keys::Setup const& setup = nullptr);
    Settings(Settings const&) = delete;
    Settings& operator=(Settings const&) = delete;
    virtual ~Settings() = default;

    Keys const& keys() const { return *keys_; }
    Patterns const& patterns() const { return *patterns_; }
    Always const& always() const { return always_; }

    // attaches every key of always(); true when there is one
    bool always(Tavolen::Mail::Message* message, char const* authservId) const;
    // calls back once with every key the domain's patterns select (leaving out those of
    // always() when skip is set); true when it called back
    bool search(Tavolen::Dns::Hostname const& domain, std::function<void(Key const&)> const& callback,
                bool skip) const;

private:
    std::unique_ptr<Keys> keys_;
    std::unique_ptr<Patterns> patterns_;
    Always always_;
};

} // namespace DKIM
