#pragma once
// The front of the DKIM settings on one SMTP worker thread: attaches the keys that sign
// (and seal) a message from the settings, and remembers per sender domain which keys
// that were, so the patterns are walked once per domain until the next snapshot.
#include <map>
#include <set>
#include "dns/names/hostname.h"

namespace Tavolen::Mail {
class Message;
}

namespace DKIM {

class Key;
class Settings;

class Cache {
public:
    explicit Cache(Settings const* settings) : settings_(settings) {}
    Cache(Cache const&) = delete;
    virtual ~Cache() = default;

    // new settings: the per-domain memory is emptied
    Cache& operator=(Settings const* settings);

    // Attaches the keys for the message's From domain after those that sign every
    // message. False when the settings hold no key at all (nothing attached); true when
    // the domain has keys; otherwise whether any key signs every message.
    bool applyto(Tavolen::Mail::Message* message, char const* authservId);

    Settings const* settings() const { return settings_; }
    // the remembered domains (for inspection)
    std::size_t found() const { return found_.size(); }
    std::size_t missing() const { return missing_.size(); }

private:
    Settings const* settings_;
    std::multimap<Tavolen::Dns::Hostname, Key const*> found_;
    std::set<Tavolen::Dns::Hostname> missing_;
};

} // namespace DKIM
