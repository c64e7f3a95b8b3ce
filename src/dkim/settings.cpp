/*
 * Loads the keys and patterns of one snapshot and answers which keys sign a message. Keys named by
 * a global pattern are collected once in always_; search walks the patterns for the others, and
 * attach copies a chosen key into the message.
 */
#include "dkim/settings.h"
#include <algorithm>
#include "mail/message.h"

namespace DKIM {

void Always::add(Key const* key) {
    // A key with several global rows is listed once, so it signs each message once.
    if (!contains(key)) list_.push_back(key);
}

bool Always::contains(Key const* key) const { return std::find(list_.begin(), list_.end(), key) != list_.end(); }

void attach(Key const& key, Tavolen::Mail::Message* message, char const* authservId) {
    if (key.dkim()) {
        // Copies only the signing part, since a Key itself cannot be copied; the message then owns
        // its copy.
        Tavolen::Mime::DkimKey copy(static_cast<Tavolen::Mime::DkimKey const&>(key));
        message->addDkimKey(Tavolen::Mail::ExtDkimKey(std::move(copy), key.headers().names(), long(key.expire()),
                                                      key.priority(), key.oversign(), key.canonicalization()));
    }
    // Without an authservId no seal is added, even for a key marked for ARC.
    if (authservId && key.arc()) {
        Tavolen::Mime::DkimKey copy(static_cast<Tavolen::Mime::DkimKey const&>(key));
        message->addArcKey(Tavolen::Mail::ArcKey(std::move(copy), authservId, long(key.expire()), key.oversign()));
    }
}

Settings::Settings() : keys_(std::make_unique<Keys>()), patterns_(std::make_unique<Patterns>()) {}

Settings::Settings(Tavolen::Sql::Connection* connection, Settings const* previous, Keys::Setup const& setup)
    : keys_(std::make_unique<Keys>()) {
    keys_->initialize(connection, previous ? previous->keys_.get() : nullptr, setup);
    // Must come before the patterns are built, as they point into the key map and purging later
    // would leave them dangling.
    keys_->purge();
    patterns_ = std::make_unique<Patterns>(*keys_, connection);
    for (auto const& pattern : patterns_->list())
        if (pattern.type() == Pattern::global) always_.add(pattern.key());
}

bool Settings::always(Tavolen::Mail::Message* message, char const* authservId) const {
    for (Key const* key : always_.list()) attach(*key, message, authservId);
    return !always_.empty();
}

bool Settings::search(Tavolen::Dns::Hostname const& domain, std::function<void(Key const&)> const& callback,
                      bool skip) const {
    std::vector<Key const*> reported;
    for (auto const& pattern : patterns_->list()) {
        if (!pattern.matches(domain)) continue;
        Key const* key = pattern.key();
        // A key can match through its own domain and again through a table row, but is reported
        // once.
        if (std::find(reported.begin(), reported.end(), key) != reported.end()) continue;
        // Skipped keys do not count as reported, so the result is false when nothing else matches.
        if (skip && always_.contains(key)) continue;
        callback(*key);
        reported.push_back(key);
    }
    return !reported.empty();
}

} // namespace DKIM
