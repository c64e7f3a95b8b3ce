#include "web/auth/basic.h"
#include <crypt.h>
#include <fnmatch.h>
#include <pwd.h>
#include <shadow.h>
#include <unistd.h>
#include <cstring>
#include <fstream>
#include <sstream>
#include "base/event/loop.h"
#include "base/logging/global.h"
#include "base/logging/log.h"
#include "base/toolbox/tokenize.h"

namespace Tavolen::Auth {

// --- hashing

Hasher::Hasher() : data_(std::make_unique<crypt_data>()) {}

Hasher::~Hasher() = default;

bool Hasher::matches(std::string const& password, std::string const& stored) {
    if (stored.empty() || stored[0] == '*' || stored[0] == '!') return false;
    std::memset(data_.get(), 0, sizeof(crypt_data));
    char const* result = crypt_r(password.c_str(), stored.c_str(), data_.get());
    // a failure gives null or a text beginning with "*", which no stored hash equals
    if (!result || result[0] == '*') return false;
    return sameText(result, stored);
}

bool Hasher::weak(std::string const& stored) {
    if (stored.empty() || stored[0] == '*' || stored[0] == '!') return false;
    if (stored[0] != '$') return true;
    return stored.rfind("$1$", 0) == 0 || stored.rfind("$md5", 0) == 0 || stored.rfind("$3$", 0) == 0;
}

bool Hasher::looksHashed(std::string const& stored) {
    if (stored.size() < 20 || stored[0] != '$') return false;
    size_t end = stored.find('$', 1);
    if (end == std::string::npos || end == 1 || end > 8) return false;
    for (size_t i = 1; i < end; ++i) {
        char c = stored[i];
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    return true;
}

bool Hasher::hashed(std::string const& stored) {
    if (!looksHashed(stored)) return false;
    std::memset(data_.get(), 0, sizeof(crypt_data));
    char const* made = crypt_r("x", stored.c_str(), data_.get());
    if (!made || made[0] == '*') return false;
    std::string result(made);
    if (result.size() != stored.size()) return false;
    // bcrypt's setting is "$2?$NN$" and a salt whose last character loses its spare bits
    // in the library's copy; the others end at their last "$"
    std::size_t setting = stored.rfind("$2", 0) == 0 ? 28 : result.rfind('$') + 1;
    if (setting > result.size() || result.compare(0, setting, stored, 0, setting) != 0) return false;
    return stored.find_first_not_of("./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", setting) ==
           std::string::npos;
}

// --- fixed list

namespace Hardcoded {

Engine::Engine(Event::Loop* loop, std::string const& pairs) : loop_(loop) {
    for (auto const& piece : Toolbox::Tokenize(pairs, ",", true)) {
        auto colon = piece.find(':');
        if (colon == std::string::npos) continue;
        add(piece.substr(0, colon), piece.substr(colon + 1));
    }
}

Engine::Engine(Event::Loop* loop, Account const& account) : loop_(loop) { add(account.user, account.password); }

void Engine::add(std::string const& user, std::string const& password) {
    users_[user] = Secret{password, hasher_.hashed(password)};
}

Auth::Operation* Engine::authenticate(char const* user, char const* password, Auth::Handler* handler) {
    bool result = false;
    auto found = users_.find(user);
    if (found != users_.end() && !found->second.text.empty()) {
        Secret const& secret = found->second;
        result = secret.hashed ? hasher_.matches(password, secret.text) : sameText(password, secret.text);
    }
    return new ResolvedOperation(loop_, user, handler, result);
}

} // namespace Hardcoded

// --- system accounts

namespace Users {

namespace {
constexpr char const* shadowFile = "/etc/shadow";
}

Engine::Engine(Event::Loop* loop, std::string const& patterns) : loop_(loop) {
    for (auto const& pattern : Toolbox::Tokenize(patterns, ",", true)) patterns_.push_back(pattern);
    if (::access(shadowFile, R_OK) != 0) {
        Logging::Proxy(Global::log, Logging::warning)
            << "users:// login back end: " << shadowFile
            << " is not readable by this process; accounts with shadow passwords cannot log in";
    }
}

bool Engine::check(char const* user, char const* password) {
    bool listed = false;
    for (auto const& pattern : patterns_) {
        if (fnmatch(pattern.c_str(), user, FNM_CASEFOLD) == 0) {
            listed = true;
            break;
        }
    }
    if (!listed) return false;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* account = nullptr;
    if (getpwnam_r(user, &entry, buffer.data(), buffer.size(), &account) != 0 || !account) return false;
    std::string stored = account->pw_passwd ? account->pw_passwd : "";
    if (stored == "x") {
        std::vector<char> shadowBuffer(16384);
        spwd shadowEntry{};
        spwd* shadow = nullptr;
        if (getspnam_r(user, &shadowEntry, shadowBuffer.data(), shadowBuffer.size(), &shadow) != 0 || !shadow)
            return false;
        stored = shadow->sp_pwdp ? shadow->sp_pwdp : "";
    }
    return hasher_.matches(password, stored);
}

Auth::Operation* Engine::authenticate(char const* user, char const* password, Auth::Handler* handler) {
    return new ResolvedOperation(loop_, user, handler, check(user, password));
}

} // namespace Users

// --- password file

namespace File {

Engine::Engine(Event::Loop* loop, std::string const& path)
    : loop_(loop), path_(path), watcher_(path.c_str(), Event::FileWatcher::Modified, this) {
    load();
    // an idle loop may end while the engine exists
    unreferenced_ = watcher_.start(loop_->inotify());
    if (unreferenced_) loop_->unref();
}

Engine::~Engine() {
    if (unreferenced_) loop_->ref();
    watcher_.stop();
}

void Engine::onModified(std::string const&) { load(); }

void Engine::load() {
    entries_.clear();
    std::ifstream in(path_, std::ios::binary);
    std::stringstream text;
    if (in) text << in.rdbuf();
    std::string all = text.str();
    size_t number = 0, start = 0;
    while (start <= all.size()) {
        size_t end = all.find('\n', start);
        if (end == std::string::npos) end = all.size();
        std::string line = all.substr(start, end - start);
        ++number;
        start = end + 1;
        size_t first = line.find_first_not_of(' ');
        if (first == std::string::npos) continue;
        line = line.substr(first, line.find_last_not_of(' ') - first + 1);
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string user = line.substr(0, colon);
        // the first line of a user wins
        if (!entries_.emplace(user, Entry{line.substr(colon + 1)}).second) continue;
        if (Hasher::weak(entries_[user].hash) && warned_.insert(user).second) {
            Logging::Proxy(Global::log, Logging::warning)
                << "password file " << path_ << " line " << number << ": user " << user
                << " has a weak password hash; rehash it with yescrypt or bcrypt";
        }
    }
}

Auth::Operation* Engine::authenticate(char const* user, char const* password, Auth::Handler* handler) {
    auto found = entries_.find(user);
    bool result = found != entries_.end() && hasher_.matches(password, found->second.hash);
    return new ResolvedOperation(loop_, user, handler, result);
}

} // namespace File

} // namespace Tavolen::Auth
