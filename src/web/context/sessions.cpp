/*
 * Keeps the sessions in memory and mirrors their changes to the database from a thread of its own.
 * Lookups are answered from memory alone, which the constructor fills from the table. A log-on, a
 * logout or a new mark key queues a change under the lock and wakes the thread, which takes the
 * queue as one batch, writes it without the lock and puts back what failed. The thread's timer
 * drops expired sessions and, by the wake-up it causes, also retries the changes left over.
 */
#include "web/context/sessions.h"
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <ev.h>
#include <stdexcept>
#include "base/logging/global.h"
#include "base/toolbox/threadproperties.h"
#include "database/connect.h"
#include "database/statements.h"
#include "openssl/crypto/base64.h"
#include "openssl/crypto/digest.h"
#include "openssl/crypto/keys.h"
#include "sql/core/connection.h"
#include "sql/core/dsn.h"
#include "sql/core/rows.h"
#include "sql/core/statement.h"

namespace Web {

using Tavolen::Logging::Proxy;

// Wall-clock seconds, since expiry times are stored and compared again after a restart.
double SystemClock::now() const { return ev_time(); }

SessionID::SessionID() {
    Tavolen::OpenSSL::RandomBytes bytes(16);
    text_ = Tavolen::OpenSSL::Base64::encode(bytes.data(), bytes.size());
}

// The key of a session in memory and in the table. With the realm mixed in, a token made under one
// realm is not found under another.
std::string sessionDigest(std::string const& token, std::string const& realm) {
    return Tavolen::OpenSSL::sha256hex(realm.empty() ? token : realm + "\n" + token);
}

namespace {

constexpr std::size_t tokenTag = 24;

// the token column of a mark key's row: this, then the key in Base64; its end is the
// last second of 9999
constexpr char markKeyPrefix[] = "mark key ";
constexpr double markKeyExpiry = 253402300799.0;

// Ties a token to its realm without storing anything: tokenOfRealm computes the tag again from the
// random part. The leading label keeps this digest apart from sessionDigest of the same text.
std::string tagOf(std::string const& random, std::string const& realm) {
    return Tavolen::OpenSSL::sha256hex("rest-token\n" + realm + "\n" + random).substr(0, tokenTag);
}

} // namespace

std::string restToken(std::string const& realm) {
    static char const alphabet[] = "1234567890abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    // 230 random characters, so that with the dot and the 24 digits of the tag the token has 255.
    std::size_t const size = 255 - 1 - tokenTag;
    Tavolen::OpenSSL::RandomBytes bytes(size);
    std::string text(size, ' ');
    // The cast keeps the index within 0 to 61 whatever the sign of the byte type: a byte of 200
    // gives 200 % 62 = 14, the letter e.
    for (std::size_t i = 0; i < size; ++i) text[i] = alphabet[static_cast<unsigned char>(bytes.data()[i]) % 62];
    return text + "." + tagOf(text, realm);
}

// A token without a dot carries no tag and passes for every realm; otherwise what follows the last
// dot must be the tag of what precedes it.
bool tokenOfRealm(std::string const& token, std::string const& realm) {
    std::size_t dot = token.rfind('.');
    if (dot == std::string::npos) return true;
    std::string tag = tagOf(token.substr(0, dot), realm);
    // every byte compared, whatever differs first
    std::string given = token.substr(dot + 1);
    if (given.size() != tag.size()) return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < tag.size(); ++i) difference |= static_cast<unsigned char>(given[i] ^ tag[i]);
    return difference == 0;
}

std::string cookieAttributes(double expire, bool secure, char const* path) {
    std::time_t seconds = static_cast<std::time_t>(std::floor(expire));
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char date[64];
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    std::string text = std::string("expires=") + date + "; Path=" + path + "; HttpOnly; SameSite=Strict";
    if (secure) text += "; Secure";
    return text;
}

// The table is read before the thread starts, so live_ and keys_ are filled without the lock. Rows
// already expired are loaded too: get refuses them and the first tick drops them.
Sessions::Sessions(Clock const* clock, Tavolen::Sql::Dsn const& dsn, Limits limits, std::string realm)
    : realm_(std::move(realm)),
      clock_(clock),
      limits_(limits),
      dsn_(std::make_unique<Tavolen::Sql::Dsn>(dsn)),
      timer_(&loop_, this, limits.tick, limits.tick),
      wakeup_(&loop_, this) {
    {
        auto connection = Database::connect(*dsn_);
        Tavolen::Sql::Rows rows(connection.get(), Database::q_select_sessions, sizeof(Database::q_select_sessions) - 1);
        // the keys of the marks, oldest first (by the time written, then the text): every
        // server of one database signs with the same one
        std::vector<std::pair<long long, std::string>> keys;
        for (auto it = rows.begin(); it != rows.end(); ++it) {
            Tavolen::Sql::Row const& row = *it;
            std::string token = row["token"].str();
            if (token.compare(0, sizeof markKeyPrefix - 1, markKeyPrefix) == 0) {
                std::string key = Tavolen::OpenSSL::Base64::decode(token.substr(sizeof markKeyPrefix - 1));
                if (key.size() >= 16) keys.emplace_back(std::strtoll(row["created"].str().c_str(), nullptr, 10), key);
                continue;
            }
            Session session;
            session.digest = std::move(token);
            session.username = row["username"].str();
            // a value that is no number reads as 0: expired
            session.expire = std::strtod(row["expire"].str().c_str(), nullptr);
            // strtod also reads "nan" and "inf". A NaN compares false with every time, so get
            // would accept such a session and expire would never drop it.
            if (!std::isfinite(session.expire)) session.expire = 0;
            // A digest that occurs in several rows keeps them all in one list, which is why remove
            // subtracts the list's size.
            live_[session.digest].push_back(std::move(session));
            ++count_;
        }
        std::sort(keys.begin(), keys.end());
        for (auto& key : keys) keys_.push_back(std::move(key.second));
    }
    thread_ = std::thread([this] { loop_.run(); });
    Tavolen::Toolbox::ThreadProperties(thread_).setName("web-sessions");
}

// stop_ is set before the wake-up, so the thread sees it once it has made a last attempt to write.
// The watchers are stopped here only after the join, when no loop uses them any more.
Sessions::~Sessions() {
    stop_.store(true);
    wakeup_.synchronize();
    if (thread_.joinable()) thread_.join();
    timer_.stop();
    wakeup_.stop();
}

// The caller gets a copy, so nothing refers into live_ once the lock is gone. A session whose
// expiry equals the present second is still good.
std::optional<Sessions::Session> Sessions::get(std::string const& token) const {
    if (token.empty()) return std::nullopt;
    std::string digest = sessionDigest(token, realm_);
    double now = clock_->now();
    std::lock_guard<std::mutex> guard(lock_);
    auto found = live_.find(digest);
    if (found == live_.end()) return std::nullopt;
    for (Session const& session : found->second)
        if (!(session.expire < now)) return session;
    return std::nullopt;
}

// The first call without a loaded key makes one. It signs at once, while its row is written later
// by the thread.
std::string const& Sessions::markKey() {
    if (!keys_.empty()) return keys_.front();
    Tavolen::OpenSSL::RandomBytes bytes(32);
    keys_.push_back(bytes.str());
    // a row no token's digest (hexadecimal) can name, which no expiry purges
    Session stored;
    stored.digest = markKeyPrefix + Tavolen::OpenSSL::Base64::encode(bytes.data(), bytes.size());
    stored.expire = markKeyExpiry;
    {
        std::lock_guard<std::mutex> guard(lock_);
        queue({stored, Change::store});
    }
    wakeup_.synchronize();
    return keys_.front();
}

Sessions::Session Sessions::add(std::string const& username) {
    Session session;
    session.token = SessionID().str();
    session.digest = sessionDigest(session.token, realm_);
    session.username = username.substr(0, 200);
    session.expire = clock_->now() + limits_.lifetime;
    Session stored = session;
    // the token itself stays with the caller
    stored.token.clear();
    {
        // Memory and queue change under one lock, so a logout of the same token queues its
        // deletion behind this store.
        std::lock_guard<std::mutex> guard(lock_);
        live_[stored.digest].push_back(stored);
        ++count_;
        queue({stored, Change::store});
    }
    wakeup_.synchronize();
    return session;
}

// The session is gone from memory on return, whether or not the database has been reached yet. An
// unknown token queues nothing.
void Sessions::remove(std::string const& token) {
    std::string digest = sessionDigest(token, realm_);
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto found = live_.find(digest);
        if (found == live_.end()) return;
        count_ -= found->second.size();
        Session removed = found->second.front();
        live_.erase(found);
        // one delete removes every row of the token
        queue({removed, Change::erase});
    }
    wakeup_.synchronize();
}

// Runs at each tick. The purge is noted even when memory held nothing expired, and ticks that pass
// before a write merge into one purge at the latest time.
void Sessions::expire(double now) {
    std::function<void()> told;
    {
        std::lock_guard<std::mutex> guard(lock_);
        std::size_t dropped = 0;
        for (auto it = live_.begin(); it != live_.end();) {
            auto& list = it->second;
            std::size_t before = list.size();
            std::erase_if(list, [now](Session const& session) { return session.expire < now; });
            dropped += before - list.size();
            if (list.empty()) it = live_.erase(it);
            else ++it;
        }
        count_ -= dropped;
        purge_ = std::max(purge_, now);
        // The listener is copied here and called after the lock is released, so it may call size
        // or get without blocking on itself.
        if (dropped) told = expired_;
    }
    wakeup_.synchronize();
    if (told) told();
}

void Sessions::listen(std::function<void()> expired) {
    std::lock_guard<std::mutex> guard(lock_);
    expired_ = std::move(expired);
}

std::size_t Sessions::size() const {
    std::lock_guard<std::mutex> guard(lock_);
    return count_;
}

std::size_t Sessions::pending() const {
    std::lock_guard<std::mutex> guard(lock_);
    // writing_ counts the batch that write has taken out of the queue; without it the number would
    // drop to 0 while changes are still unwritten.
    return changes_.size() + writing_;
}

// under the lock
void Sessions::queue(Change change) {
    // The limit binds stores only. With a limit of 3 and a deletion and two stores queued, a
    // further store drops the first of those stores; a queue of deletions alone grows past the
    // limit.
    changes_.push_back(std::move(change));
    if (changes_.size() <= limits_.pending) return;
    // the oldest store goes; deletions are kept, so a logout is never undone
    for (auto it = changes_.begin(); it != changes_.end(); ++it) {
        if (it->kind != Change::store) continue;
        changes_.erase(it);
        Proxy(Global::log, Tavolen::Logging::warning)
            << "[Web] too many session changes wait for the database: the oldest login is not stored" << std::endl;
        return;
    }
}

void Sessions::onExpired() {
    expire(clock_->now());
}

void Sessions::onSynchronize() {
    // Written before stop_ is looked at, so that changes queued just before the destructor still
    // get their attempt.
    write();
    if (stop_.load()) {
        timer_.stop();
        wakeup_.stop();
        loop_.stop();
    }
}

// The lock is held only to take the batch and to put back the rest, so lookups never wait for the
// database. done is the index of the first change not yet dealt with, and it survives an exception
// for the part below.
void Sessions::write() {
    std::vector<Change> batch;
    double purge = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        batch.swap(changes_);
        // Leaves 0 behind, which stands for no purge wanted.
        std::swap(purge, purge_);
        writing_ = batch.size();
    }
    if (batch.empty() && purge == 0) return;
    std::size_t done = 0;
    try {
        // a database file that went missing is not made anew, empty
        auto connection = Database::connect(*dsn_, Tavolen::Sql::Open::existingOnly);
        if (purge != 0) {
            Tavolen::Sql::Statement statement(connection.get(), Database::q_delete_expired_sessions);
            statement << static_cast<long long>(std::floor(purge));
            // a purge that fails is tried again at the next run; it holds up nothing
            if (statement.execute()) purge = 0;
        }
        for (; done < batch.size(); ++done) {
            Change const& change = batch[done];
            bool ok = false;
            if (change.kind == Change::store) {
                Tavolen::Sql::Statement statement(connection.get(), Database::q_insert_session);
                statement << change.session.digest << change.session.username
                          << static_cast<long long>(std::floor(loop_.now()))
                          << static_cast<long long>(std::floor(change.session.expire));
                ok = statement.execute();
            } else {
                Tavolen::Sql::Statement statement(connection.get(), Database::q_delete_session);
                statement << change.session.digest;
                ok = statement.execute();
            }
            if (ok) continue;
            // With a limit of 3 tries, the first two failures end the run and keep this change and
            // those behind it; the third is logged and the loop goes on, so one bad change cannot
            // block the queue forever. A failed connection throws earlier and costs no try.
            if (++batch[done].tries < limits_.tries) throw std::runtime_error("the statement failed");
            Proxy(Global::log, Tavolen::Logging::warning)
                << "[Web] failed to modify session: the statement failed " << batch[done].tries
                << " times, the change is dropped" << std::endl;
        }
    } catch (std::exception const& error) {
        Proxy(Global::log, Tavolen::Logging::warning) << "[Web] failed to modify session: " << error.what() << std::endl;
    }
    std::lock_guard<std::mutex> guard(lock_);
    writing_ = 0;
    if (done == batch.size() && purge == 0) return;
    // what was not written goes back in front of what came meanwhile, for the next
    // wake-up or tick
    purge_ = std::max(purge_, purge);
    // Order matters, as a deletion must not overtake the store of its session. From a batch A, B,
    // C with A written and B failed, and D queued meanwhile, the queue becomes B, C, D.
    std::vector<Change> rest(std::make_move_iterator(batch.begin() + std::ptrdiff_t(done)),
                             std::make_move_iterator(batch.end()));
    for (auto& change : changes_) rest.push_back(std::move(change));
    changes_.swap(rest);
    // The two parts together may exceed the limit, so the rule of queue is applied again: the
    // oldest stores go, deletions stay.
    while (changes_.size() > limits_.pending) {
        auto store = std::find_if(changes_.begin(), changes_.end(), [](Change const& c) { return c.kind == Change::store; });
        if (store == changes_.end()) break;
        changes_.erase(store);
    }
}

} // namespace Web
