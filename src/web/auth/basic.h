#pragma once
// Back ends that decide at once: a fixed list of users in the URL, the system's
// accounts, and a password file that is reloaded when it is written.
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>
#include "base/event/inotify.h"
#include "web/auth/context.h"

struct crypt_data;

namespace Tavolen::Auth {

// crypt(3) with one work area: an engine must not be shared between threads.
class Hasher {
public:
    Hasher();
    ~Hasher();
    // whether the password hashes to the stored hash, with the whole stored hash as
    // the setting; empty and locked ("*", "!") hashes never match
    bool matches(std::string const& password, std::string const& stored);
    // DES, BSDi, MD5 and NT schemes: still checked, but weak
    static bool weak(std::string const& stored);
    // a hash in the modular crypt format ("$id$...")
    static bool looksHashed(std::string const& stored);
    // a hash that crypt(3) makes: looks hashed, and hashing with it as the setting gives
    // a text of its length with its setting and a digest in crypt's alphabet (a password
    // that merely begins like one is no hash)
    bool hashed(std::string const& stored);

private:
    std::unique_ptr<crypt_data> data_;
};

namespace Hardcoded {

// "hardcoded://user:password,user:password": a later pair of the same user wins; an
// empty password admits nobody; a password that is a crypt hash is checked as one.
// "account://user:password" (account.h): the one user, the password all text after
// the first ":", whole.
class Engine : public Auth::Engine {
public:
    struct Account {
        std::string user;
        std::string password;
    };

    Engine(Event::Loop* loop, std::string const& pairs);
    Engine(Event::Loop* loop, Account const& account);
    Auth::Operation* authenticate(char const* user, char const* password, Auth::Handler* handler) override;

private:
    struct Secret {
        std::string text;
        bool hashed = false;
    };
    void add(std::string const& user, std::string const& password);

    Event::Loop* loop_;
    std::map<std::string, Secret> users_;
    Hasher hasher_;
};

} // namespace Hardcoded

namespace Users {

// "users://pattern,pattern": accounts of this system whose names match a pattern.
class Engine : public Auth::Engine {
public:
    Engine(Event::Loop* loop, std::string const& patterns);
    Auth::Operation* authenticate(char const* user, char const* password, Auth::Handler* handler) override;

private:
    bool check(char const* user, char const* password);

    Event::Loop* loop_;
    std::vector<std::string> patterns_;
    Hasher hasher_;
};

} // namespace Users

namespace File {

// "file://PATH": lines "user:hash"; reloaded whenever the file is written.
class Engine : public Auth::Engine, public Event::FileHandler {
public:
    struct Entry {
        std::string hash;
    };

    // throws the watcher's errors for a path that is unreadable or no regular file
    Engine(Event::Loop* loop, std::string const& path);
    ~Engine() override;
    Auth::Operation* authenticate(char const* user, char const* password, Auth::Handler* handler) override;
    void onModified(std::string const& path) override;

private:
    void load();

    Event::Loop* loop_;
    std::string path_;
    Event::FileWatcher watcher_;
    // the watch runs and is out of the loop's reference count
    bool unreferenced_ = false;
    std::map<std::string, Entry> entries_;
    // users already warned of a weak hash
    std::set<std::string> warned_;
    Hasher hasher_;
};

} // namespace File

} // namespace Tavolen::Auth
